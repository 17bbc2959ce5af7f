// The consistency-state handlers (set 1055, read 1062) and the peer state
// jobs get their environments from the cluster sync's bindings once the sync
// objects exist; the App takes them back before it tears those down. Main
// thread.
#include <chrono>

#include "app/app.h"
#include "app/app_context.h"
#include "app/test_intervals.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/osd_consistency_msg_ex.h"
#include "cluster/sync/osd_state_bindings.h"
#include "cluster/sync/peer_state_requests.h"
#include "common/timer_queue.h"

namespace {

// A test run's one interval for the first and later runs of the peer state
// jobs (`period`), else the job's own.
std::chrono::milliseconds PeerStatesDelay(uint32_t period, int ms) {
  return std::chrono::milliseconds(period != 0 ? static_cast<int64_t>(period) : static_cast<int64_t>(ms));
}

}  // namespace

void App::initOsdStateCmds() {
  if (osd_state_cmds_env_) return;
  osd_state_cmds_env_ =
      MakeLiveOsdConsistencyEnv(osd_store_.get(), mgr_gate_.get(), oss_gate_.get(), sync_ctx_.get());
  context_->Lend(osd_state_cmds_env_.get());
}

void App::clearOsdStateCmds() {
  // Handlers made after this find no environment and refuse; a peer state
  // job that runs after this does nothing and ends.
  context_->Withdraw(osd_state_cmds_env_.get());
  context_->Withdraw(peer_state_env_.get());
}

void App::initPeerStateRequests() {
  if (peer_state_env_ || !sync_ctx_) return;
  // The timer queue comes with the modules, after this.
  const uint32_t period = TestIntervals::FromEnv().peer_states_ms;
  peer_state_env_ = MakeLivePeerStateEnv(*sync_ctx_, osd_state_store(), osd_store_.get(),
                                         [this, period](void (*job)(), int delay_ms) {
                                           if (timer_queue_)
                                             timer_queue_->Enqueue(PeerStatesDelay(period, delay_ms), job);
                                         });
  context_->Lend(peer_state_env_.get());
}

void App::startPeerStateRequests() {
  if (!timer_queue_) return;
  const uint32_t period = TestIntervals::FromEnv().peer_states_ms;
  timer_queue_->Enqueue(PeerStatesDelay(period, PeerStateRequests::kMirrorFirstMs),
                        &CoreSync::requestMirrorOsdStates);
  timer_queue_->Enqueue(PeerStatesDelay(period, PeerStateRequests::kECFirstMs), &CoreSync::RequestECOsdStates);
}
