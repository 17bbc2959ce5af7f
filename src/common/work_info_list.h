// The records of the running workers, for the work-time queries. The
// application keeps one; a worker registers its record when it starts (it
// finds the list through dynamic_cast of its app()). Any thread may add or
// list; the list holds the records weakly, so a worker that is gone leaves
// it at the next listing.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

class WorkInfo;

class WorkInfoList {
 public:
  virtual ~WorkInfoList() = default;

  void AddWorkInfo(const std::shared_ptr<WorkInfo>& info);
  // The live records in the order their workers started.
  std::vector<std::shared_ptr<WorkInfo>> LiveWorkInfos();

 private:
  std::mutex work_infos_mutex_;
  std::vector<std::weak_ptr<WorkInfo>> work_infos_;
};
