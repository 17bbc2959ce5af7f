#include "common/user_work_container.h"

#include <fmt/format.h>

#include "common/work.h"

UserWorkContainer::~UserWorkContainer() {
  for (auto& [user, list] : users_) {
    for (Work* w : list) delete w;
  }
}

void UserWorkContainer::AddWork(Work* work, uint32_t user) {
  // Inserting into a map keeps the cursor valid.
  users_[user].push_back(work);
  total_++;
}

Work* UserWorkContainer::GetAndPopNextWork() {
  if (users_.empty()) return nullptr;
  if (cursor_ == users_.end()) cursor_ = users_.begin();
  auto it = cursor_++;
  Work* w = it->second.front();
  it->second.pop_front();
  total_--;
  if (it->second.empty()) users_.erase(it);
  return w;
}

Work* UserWorkContainer::PeekWork() {
  if (users_.empty()) return nullptr;
  if (cursor_ == users_.end()) cursor_ = users_.begin();
  return cursor_->second.empty() ? nullptr : cursor_->second.front();
}

std::string UserWorkContainer::StatsToStr() const {
  std::string s =
      fmt::format("QueueType=UserWorkContainer\nNrWorksTotal={}\nNrUserQueues={}\n", total_, users_.size());
  for (const auto& [user, list] : users_) {
    s += fmt::format("* UserId={} NrWorks={}\n", static_cast<int32_t>(user), list.size());
  }
  return s;
}
