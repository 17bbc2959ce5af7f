// One unit of work run by a Worker from a MultiWorkQueue. A producer creates a
// work on the heap and hands it to a queue, which owns it until a worker takes
// it; the worker runs Process and destroys it. One thread at a time touches a
// work: the producer, then the queue under its mutex, then one worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/high_resolution_stats.h"
#include "common/time.h"
#include "common/work_info.h"

class Work {
 public:
  Work() = default;
  virtual ~Work() = default;
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  // Runs the work on the worker's buffers. Failures are the work's own to
  // report (an answer, a log line); an exception that leaves it is logged and
  // counted by the worker, which then goes on with the next work.
  virtual void Process(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout) = 0;
  // Client network the work belongs to; -1 for none. The queue counts pending
  // works, busy workers and traffic under it.
  virtual int GetCidrId() { return -1; }
  // A work that only delays its worker for the resync oplog.
  virtual bool IsDelayFromResyncOplog() { return false; }
  // A work that may run in place of such a delay work.
  virtual bool CanSkipResyncOplogDelay() { return false; }

  // Names this work in the worker's record and marks the record running.
  virtual void SetWorkInfo(const std::shared_ptr<WorkInfo>& info);
  // Names the operation, message and peer in the record once the message exists.
  virtual void SetOpType(std::string_view op, const WorkMsg* msg, const WorkPeer& peer);
  // Drops the message from the record before the message is destroyed.
  virtual void SetInfoMsgNull();
  // The recorded type name without its length digits ("DummyWork"); a nested
  // name keeps its mangled form ("N2mc11SpecialWorkE"); "-" for digits only.
  virtual std::string ClassName() const;
  virtual std::string ToStr() const { return "NoWorkDetails"; }

  // Strips a recorded type name as ClassName does; exposed for tests.
  static std::string StripTypeName(const char* mangled);

  HighResolutionCidrStatsMap& stats() { return stats_; }
  uint64_t queued_us() const { return queued_us_; }
  uint64_t queue_threshold_ms() const { return queue_threshold_ms_; }
  uint64_t calc_threshold_ms() const { return calc_threshold_ms_; }
  char* extra_buf() const { return extra_buf_; }
  uint32_t extra_buf_len() const { return extra_buf_len_; }
  const TimeFine& create_time() const { return create_time_; }
  bool timed() const { return timed_; }
  void set_timed(bool timed) { timed_ = timed; }

 protected:
  HighResolutionCidrStatsMap stats_;
  uint64_t queued_us_ = 0;
  uint64_t queue_threshold_ms_ = 500;
  uint64_t calc_threshold_ms_ = 1500;
  char* extra_buf_ = nullptr;
  uint32_t extra_buf_len_ = 0;
  std::shared_ptr<WorkInfo> work_info_;
  TimeFine create_time_;
  bool timed_ = true;

 private:
  friend class Worker;
  // Names this work in its worker's record without building any text: a
  // listing asks the work itself, which its worker keeps alive until it
  // calls WorkInfo::EndWork. ToStr may therefore run on the listing's thread
  // while the work runs.
  void BindWorkInfo(const std::shared_ptr<WorkInfo>& info);
  void MarkRunningUnlocked(WorkInfo& info) const;
};

// A work that does nothing: wakes a worker (for example one asked to finish).
class DummyWork : public Work {
 public:
  void Process(char*, uint32_t, char*, uint32_t) override {}
};
