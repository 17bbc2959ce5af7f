// The records of the running workers, for the work-time queries. The
// application keeps one; a worker registers its record when it starts (it
// finds the list in the process registry). Any thread may add or
// list; the list holds the records weakly, so a worker that is gone leaves
// it at the next listing.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class WorkInfo;

class WorkInfoList {
 public:
  virtual ~WorkInfoList() = default;

  void AddWorkInfo(const std::shared_ptr<WorkInfo>& info);
  // The live records in the order their workers started.
  std::vector<std::shared_ptr<WorkInfo>> LiveWorkInfos();
  // The work-time query's table: one row per busy worker whose work in hand
  // has run at least `min_ms`, with the osd of the worker's queue, appended
  // to `rows`. Any thread; takes the list's lock, then each record's.
  void WorkTable(uint32_t min_ms, std::vector<std::string>& header, std::list<std::vector<std::string>>& rows);

 private:
  std::mutex work_infos_mutex_;
  std::vector<std::weak_ptr<WorkInfo>> work_infos_;
};
