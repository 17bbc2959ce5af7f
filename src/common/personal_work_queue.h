// Works addressed to one worker, taken before any shared work. Owned by its
// worker; read and changed only under the mutex of the worker's queue. Works
// left at destruction are destroyed.
#pragma once

#include <deque>

#include "common/work.h"

class PersonalWorkQueue {
 public:
  PersonalWorkQueue() = default;
  ~PersonalWorkQueue() {
    for (Work* w : works_) delete w;
  }
  PersonalWorkQueue(const PersonalWorkQueue&) = delete;
  PersonalWorkQueue& operator=(const PersonalWorkQueue&) = delete;

  bool IsEmptyUnlocked() const { return works_.empty(); }
  void AddUnlocked(Work* work) { works_.push_back(work); }
  Work* PopUnlocked() {
    Work* w = works_.front();
    works_.pop_front();
    return w;
  }

 private:
  std::deque<Work*> works_;
};
