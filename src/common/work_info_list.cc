#include "common/work_info_list.h"

#include <time.h>

#include "common/string_tk.h"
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

void WorkInfoList::WorkTable(uint32_t min_ms, std::vector<std::string>& header,
                             std::list<std::vector<std::string>>& rows) {
  header = {"start_time", "name", "osd", "op_type", "used_ms", "details", "from"};
  // One "now" for the whole listing, so the rows compare with each other.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  for (const auto& info : LiveWorkInfos()) {
    std::string name, op_type, details, from;
    TimeFine start;
    if (!info->GetInfo(name, op_type, details, start, from)) continue;
    const timespec& s = start.stamp();
    // Kept as unsigned 32-bit, as the requester's threshold is.
    uint32_t used_ms =
        static_cast<uint32_t>((now.tv_sec - s.tv_sec) * 1000 + (now.tv_nsec - s.tv_nsec) / 1000000);
    if (used_ms < min_ms) continue;
    rows.push_back({StringTk::MonoTimeToStr(s.tv_sec, s.tv_nsec), std::move(name),
                    std::to_string(info->queue_id()), std::move(op_type), std::to_string(used_ms),
                    std::move(details), std::move(from)});
  }
}
