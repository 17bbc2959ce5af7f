// What the lower subsystems need of the application object: stopping every
// module and the handler that module threads give their fatal exceptions to.
// The daemon's App derives from it; module threads reach it through
// Thread::CurrentApp() or their own app().
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread.h"

class WorkInfo;

class AbstractApp : public Thread {
 public:
  explicit AbstractApp(std::string name) : Thread(std::move(name)) {}
  ~AbstractApp() override = default;

  // Asks every module to stop; never joins them.
  virtual void StopModules() = 0;

  // Logs the exception that ended a module thread's loop, then stops the
  // modules. Callable from any module thread.
  virtual void HandleModuleException(std::exception& e);

  // The name of a client network id for statistics texts; the number here.
  virtual std::string IdToCidr(int id) { return std::to_string(id); }

  // The records of the running workers, for the work-time queries. Workers
  // register theirs when they start; any thread may read the list.
  void AddWorkInfo(const std::shared_ptr<WorkInfo>& info);
  std::vector<std::shared_ptr<WorkInfo>> LiveWorkInfos();

 private:
  std::mutex work_infos_mutex_;
  std::vector<std::weak_ptr<WorkInfo>> work_infos_;
};
