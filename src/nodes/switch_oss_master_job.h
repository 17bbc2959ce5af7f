// The master-switch job ("switchm"): when the mgr moves a group's master
// away from a local osd, the SetOsdBlock handler marks the osd Requested
// here and answers from its state; this thread hands each requested osd to
// one of its private workers ("switchmw1" ...) as an IoBlockWork, which waits
// until every request worker has passed a block notification for the osd
// (IoBlockHost::BlockOsdNotify) and then marks it Blocked. The handler never
// waits for the drain itself.
//
// The tables are guarded by `mutex()`; the handler and the switch checks
// take it briefly through the accessors below. The group-keyed map serves a
// node that is master mgr; in the storage server it stays idle. Created by
// the application, started and stopped with the other modules; the
// destructor stops and joins the workers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/thread.h"
#include "common/work.h"
#include "common/zarn_err.h"
#include "net/sock/node_type.h"

class MultiWorkQueue;
class Worker;

enum class IoBlockState : uint8_t {
  Idle = 0,
  Requested = 1,
  Queued = 2,
  Blocking = 3,
  Blocked = 4,
};

class SwitchOssMasterJob : public Thread {
 public:
  // One worker per distinct listed osd, but at least one: an osd that
  // comes later (hot-plug) must still find a worker to drain it.
  SwitchOssMasterJob(const std::list<uint16_t>& osd_ids, NodeType type, Clock& clock = Clock::Steady());
  SwitchOssMasterJob(uint32_t count, NodeType type, Clock& clock = Clock::Steady());
  ~SwitchOssMasterJob() override;

  // The tables, under `mutex()`. A lookup of an osd without entry creates
  // it (Idle, now, false).
  std::mutex& mutex() { return job_mutex_; }
  IoBlockState BlockStateLocked(uint16_t osd);
  // The state without creating an entry (Idle for none).
  IoBlockState PeekBlockStateLocked(uint16_t osd) const;
  void SetBlockStateLocked(uint16_t osd, IoBlockState state);
  bool BlockFlagLocked(uint16_t osd);
  void SetBlockFlagLocked(uint16_t osd, bool flag);
  // A new block request for `osd` is let in (true) when the osd is neither
  // Requested, Queued nor Blocking and no other request holds it; the osd is
  // then held for this request until EndBlockRequestLocked. Check and hold
  // are one step, so of two requests at once only one goes on. Creates no
  // entry.
  bool BeginBlockRequestLocked(uint16_t osd);
  // Whether a request holds the osd between those two calls.
  bool BlockRequestHeldLocked(uint16_t osd) const;
  // Ends the hold; with `requested` the osd becomes Requested with the block
  // time now and the request's manual flag.
  void EndBlockRequestLocked(uint16_t osd, bool requested, bool manual);
  // Milliseconds since the osd's block request on the job's clock.
  int64_t BlockElapsedMsLocked(uint16_t osd);
  void SetBlockTimeNowLocked(uint16_t osd);
  // Wakes the job thread at once (a block was requested). Call without
  // holding `mutex()`.
  void Signal();
  // Also wakes the job thread, which otherwise sleeps until a request.
  // Call without holding `mutex()`.
  void TerminateSelf() override;

  // Locked wrappers for single reads and writes.
  IoBlockState BlockState(uint16_t osd);
  bool BlockFlag(uint16_t osd);
  int64_t BlockElapsedMs(uint16_t osd);

  // The group block map (mgr role only; every call first asks whether the
  // application is master mgr, which the storage server never is).
  ZarnErr CheckGroupBlockState(NodeType type, uint16_t group, bool flag);
  void UpdateGroupIdBlockState(NodeType type, uint16_t group, ZarnErr err);
  void RemoveInvalidGroupId(NodeType type, bool flag, const std::unordered_set<uint16_t>& valid);
  void ClearBlockMap();

  // Stops and joins the workers (also done by the destructor); the owner
  // calls it while the job is still reachable, so no work that looks the
  // job up finds it half gone.
  void StopWorkers();

  NodeType node_type() const { return node_type_; }
  size_t worker_count() const { return workers_.size(); }
  const std::vector<std::unique_ptr<Worker>>& workers() const { return workers_; }
  Clock& clock() { return *clock_; }

 protected:
  void Run() override;

 private:
  void buildWorkers(uint32_t count);
  void runLoop();
  bool isMaster();

  NodeType node_type_;
  Clock* clock_;
  std::shared_ptr<MultiWorkQueue> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex job_mutex_;
  std::condition_variable job_cond_;
  std::map<uint16_t, IoBlockState> block_states_;
  std::map<uint16_t, int64_t> block_times_;  // ms on clock_
  std::map<uint16_t, bool> block_flags_;
  std::set<uint16_t> held_requests_;
  std::map<std::pair<NodeType, uint16_t>, IoBlockState> group_block_states_;
  bool group_flag_ = false;
};

// One block of one osd (oss role), or of one group (mgr role), run by a
// worker of the job.
class IoBlockWork : public Work {
 public:
  explicit IoBlockWork(uint16_t osd) : osd_id(osd) { set_timed(true); }
  IoBlockWork(NodeType type, uint16_t group, bool flag) : node_type(type), group_id(group), flag(flag) {
    set_timed(true);
  }
  void Process(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout) override;

  uint16_t osd_id = 0;
  NodeType node_type = NODETYPE_Invalid;
  uint16_t group_id = 0;
  bool flag = false;
};
