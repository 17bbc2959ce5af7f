// What the lower subsystems need of the application object: stopping every
// module, the handler that module threads give their fatal exceptions to, and
// default answers for the accessors a role does not provide. The daemon's App
// derives from it; module threads reach it through Thread::CurrentApp() or
// their own app(). Any thread may call the accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread.h"

class BitStore;
struct IpAddr;
class MultiWorkQueue;
class TimerQueue;
class SwitchOssMasterJob;
class WorkInfo;
class Worker;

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
  virtual int CidrCount() { return 0; }
  virtual int CidrToId(const std::string&) { return -1; }
  virtual bool CheckCidr(const std::string&) { return false; }
  virtual std::string QueryCidrByIp(const IpAddr&) { return {}; }

  virtual MultiWorkQueue* GetControlQueue() { return nullptr; }
  // Only a role with a configuration timer queue answers one.
  virtual TimerQueue* GetConfigQueue();
  // One run of the dynamic configuration cycle; only a role that downloads
  // its configuration at run time has one.
  virtual void DownloadAndApplyDynamicConfig();
  virtual bool ready_for_io() { return false; }
  virtual uint32_t GetNodeType() { return 0; }
  virtual bool IsMaster() { return false; }
  // Waits until every worker of an osd has finished the work in hand.
  virtual void BlockOsdNotify(uint16_t) {}
  // The master-switch job; only a role that blocks osd I/O has one.
  virtual SwitchOssMasterJob* switch_master_job() { return nullptr; }
  // Start a worker or listener added at run time; roles without pools refuse.
  virtual void StartWorker(Worker* worker);
  virtual void StartListener(Thread* listener, uint32_t index);

  // Set by the program entry before the application object is built; an
  // application built without it refuses to run.
  static inline bool did_runtime_check_ = false;
  // The process's allocation-failure handler: records the failure with
  // write(2) only (the allocator may be what failed), then throws
  // std::bad_alloc at the allocation site.
  static void HandleOutOfMemFromNew();

  // Feature bit numbers into a bit set of (largest + 1) bits.
  static uint32_t GetHighestBitInFeatures(const uint32_t* values, size_t count);
  static void ConvertFeaturesToBitStore(const uint32_t* values, size_t count, BitStore* store);

  // The records of the running workers, for the work-time queries. Workers
  // register theirs when they start; any thread may read the list.
  void AddWorkInfo(const std::shared_ptr<WorkInfo>& info);
  std::vector<std::shared_ptr<WorkInfo>> LiveWorkInfos();

 private:
  std::mutex work_infos_mutex_;
  std::vector<std::weak_ptr<WorkInfo>> work_infos_;
};
