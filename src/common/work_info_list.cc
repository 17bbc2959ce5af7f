#include "common/work_info_list.h"

#include "common/work_info.h"

void WorkInfoList::AddWorkInfo(const std::shared_ptr<WorkInfo>& info) {
  std::lock_guard<std::mutex> lk(work_infos_mutex_);
  // Records of workers that are gone are dropped here, so the list stays as
  // long as the pools are large.
  std::erase_if(work_infos_, [](const std::weak_ptr<WorkInfo>& w) { return w.expired(); });
  work_infos_.push_back(info);
}

std::vector<std::shared_ptr<WorkInfo>> WorkInfoList::LiveWorkInfos() {
  std::lock_guard<std::mutex> lk(work_infos_mutex_);
  std::vector<std::shared_ptr<WorkInfo>> out;
  // A worker that is gone leaves the list at the next listing; the others
  // keep the order in which they started.
  size_t kept = 0;
  for (size_t i = 0; i < work_infos_.size(); i++) {
    auto p = work_infos_[i].lock();
    if (!p) continue;
    out.push_back(std::move(p));
    if (kept != i) work_infos_[kept] = std::move(work_infos_[i]);
    kept++;
  }
  work_infos_.resize(kept);
  return out;
}
