// First-in first-out work container; the user of a work is ignored. Called
// only under the owning queue's mutex.
#pragma once

#include <deque>

#include "common/abstract_work_container.h"

class ListWorkContainer : public AbstractWorkContainer {
 public:
  ListWorkContainer() = default;
  ~ListWorkContainer() override;
  ListWorkContainer(const ListWorkContainer&) = delete;
  ListWorkContainer& operator=(const ListWorkContainer&) = delete;

  Work* GetAndPopNextWork() override;
  Work* PeekWork() override { return works_.empty() ? nullptr : works_.front(); }
  void AddWork(Work* work, uint32_t) override { works_.push_back(work); }
  uint64_t GetSize() override { return works_.size(); }
  bool IsEmpty() override { return works_.empty(); }
  std::string StatsToStr() const override;

 private:
  std::deque<Work*> works_;
};
