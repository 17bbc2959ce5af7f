// Small stand-ins shared by the work engine tests: an app that records module
// failures, and works that record what happened to them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/abstract_app.h"
#include "common/process_registry.h"
#include "common/work.h"
#include "common/work_info_list.h"

class RecordingApp : public AbstractApp, public WorkInfoList {
 public:
  // Its workers put their records on it while it lives.
  RecordingApp() : AbstractApp("main") { ProcessRegistry::Get().work_infos.store(this); }
  ~RecordingApp() override { ProcessRegistry::Withdraw(ProcessRegistry::Get().work_infos, this); }
  void StopModules() override { stops++; }
  void HandleModuleException(std::exception& e) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      messages.push_back(e.what());
    }
    AbstractApp::HandleModuleException(e);
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lk(mu);
    return messages;
  }
  std::atomic<int> stops{0};

 protected:
  void Run() override {}

 private:
  std::mutex mu;
  std::vector<std::string> messages;
};

// Makes `app` the creator's app while in scope, so threads built inside get it.
class ScopedApp {
 public:
  explicit ScopedApp(AbstractApp* app) : saved_(Thread::CurrentApp()) { Thread::SetCurrentApp(app); }
  ~ScopedApp() { Thread::SetCurrentApp(saved_); }

 private:
  AbstractApp* saved_;
};

// A work with a label, a network id and an optional body; counts its
// destruction so tests can check that every work is destroyed exactly once.
class TagWork : public Work {
 public:
  TagWork(std::string tag, int cidr = -1, std::function<void(TagWork&)> body = nullptr,
          std::atomic<int>* destroyed = nullptr)
      : tag_(std::move(tag)), cidr_(cidr), body_(std::move(body)), destroyed_(destroyed) {}
  ~TagWork() override {
    if (destroyed_) destroyed_->fetch_add(1);
  }
  void Process(char*, uint32_t, char*, uint32_t) override {
    if (body_) body_(*this);
  }
  int GetCidrId() override { return cidr_; }
  std::string ToStr() const override { return tag_; }
  const std::string& tag() const { return tag_; }

 private:
  std::string tag_;
  int cidr_;
  std::function<void(TagWork&)> body_;
  std::atomic<int>* destroyed_;
};
