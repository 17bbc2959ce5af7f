// The table of the work-time query, from the records the workers keep.
#include <time.h>

#include <list>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/string_tk.h"
#include "common/work_info.h"

void App::GetWorkInfo(uint32_t min_ms, std::vector<std::string>& header,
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
