// The osd state exchange: the "osshb" thread wakes three times per coresync
// period and, when an exchange is due (refresh flag, an erasure-coded master
// switch in progress, or the interval passed), refreshes the standby and EC
// groups, runs one state exchange with the master mgr and refreshes the meta
// mirror groups. OsdStateExchange holds the exchange's attempts, the
// once-only warnings and the fall to pend after timeout_osd_pending; its
// flags are touched only by the thread that runs it. The application owns
// one of each. Both read (and the thread waits on) a Clock; tests move a
// manual one.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

#include "common/clock.h"
#include "common/thread.h"

// The parts of one exchange that talk to the mgr and the maps.
class OsdStateExchangeSteps {
 public:
  virtual ~OsdStateExchangeSteps() = default;
  virtual bool HasMasterMgr() = 0;
  // Downloads the states and mirror groups; false: no usable answer.
  virtual bool Fetch() = 0;
  // Applies the download (aborts, state store, mirror map, local decisions)
  // and publishes the local states; true when the mgr accepted them, after
  // which the needs-resync checks ran.
  virtual bool ApplyAndPublish() = 0;
  virtual void MarkAllPend() = 0;
};

class OsdStateExchange {
 public:
  static constexpr int kAttempts = 10;
  OsdStateExchange(OsdStateExchangeSteps* steps, std::function<unsigned()> timeout_osd_pending_s,
                   Clock& clock = Clock::Steady())
      : steps_(steps), pending_s_(std::move(timeout_osd_pending_s)), clock_(&clock) {}

  // One exchange; sets *last_fetch_ms after each good download.
  void updateOsdStatesAndMirrorGroups(int64_t* last_fetch_ms);

 private:
  OsdStateExchangeSteps* steps_;
  std::function<unsigned()> pending_s_;
  Clock* clock_;
  bool fetch_failure_logged_ = false;
  bool push_failure_logged_ = false;
};

class OssStateSyncTasks {
 public:
  virtual ~OssStateSyncTasks() = default;
  // Exchange with 0 of the coresync object's refresh flag; true when it was set.
  virtual bool TakeRefreshFlag() = 0;
  virtual bool AnyECSwitchInProgress() = 0;
  // Standby groups, EC groups, the state exchange, meta mirror groups.
  virtual void RunExchange(int64_t* last_fetch_ms) = 0;
  // Asks the master mgr to mark this node's osds down.
  virtual void StopServerSendDownOsd() = 0;
};

struct OssStateSyncSettings {
  unsigned timeout_loop_sleep_s = 3;  // read once at thread start
  std::function<unsigned()> interval_update_osd_states = [] { return 0u; };
  std::function<unsigned()> osd_down_timeout_sec = [] { return 30u; };
  std::function<bool()> enable_down_when_stop = [] { return false; };
  // The application's module-failure handler; the loop's work ends there.
  std::function<void(const std::exception&)> on_failure;
};

class OssStateSync : public Thread {
 public:
  OssStateSync(OssStateSyncTasks* tasks, OssStateSyncSettings settings, Clock& clock = Clock::Steady())
      : Thread("osshb"), tasks_(tasks), settings_(std::move(settings)), clock_(&clock) {}

  // interval_update_osd_states * 1000, or osd_down_timeout_sec * 1000 / 15.
  static uint32_t ExchangeIntervalMs(unsigned interval_update_osd_states, unsigned osd_down_timeout_sec);
  const OssStateSyncSettings& settings() const { return settings_; }
  // One cycle's decision and work (steps after the wait); tests drive it.
  void RunCycle(int64_t* last_fetch_ms, int64_t* last_exchange_ms);
  void SyncLoop();

 protected:
  void Run() override;

 private:
  OssStateSyncTasks* tasks_;
  OssStateSyncSettings settings_;
  Clock* clock_;
};
