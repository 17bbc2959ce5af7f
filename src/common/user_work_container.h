// Work container that keeps one FIFO per user and serves the users in turn,
// ascending by user, one work each per turn, so that one user with many
// queued requests cannot starve the others. Called only under the owning
// queue's mutex.
#pragma once

#include <deque>
#include <map>

#include "common/abstract_work_container.h"

class UserWorkContainer : public AbstractWorkContainer {
 public:
  UserWorkContainer() : cursor_(users_.end()) {}
  ~UserWorkContainer() override;
  UserWorkContainer(const UserWorkContainer&) = delete;
  UserWorkContainer& operator=(const UserWorkContainer&) = delete;

  Work* GetAndPopNextWork() override;
  Work* PeekWork() override;
  void AddWork(Work* work, uint32_t user) override;
  uint64_t GetSize() override { return total_; }
  bool IsEmpty() override { return total_ == 0; }
  std::string StatsToStr() const override;

 private:
  // A user is in the map only while its list is not empty.
  std::map<uint32_t, std::deque<Work*>> users_;
  std::map<uint32_t, std::deque<Work*>>::iterator cursor_;  // next user to serve
  uint64_t total_ = 0;
};
