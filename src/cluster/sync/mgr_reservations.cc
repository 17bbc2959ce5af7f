#include "cluster/sync/mgr_reservations.h"

#include "common/logger.h"
#include "common/storage_tk_osd.h"
#include "common/time.h"
#include "nodes/node.h"
#include "nodes/nodes_tk.h"

namespace {

// The retry state of one reservation loop.
struct RetryState {
  int64_t first_ms = 0;
  int64_t last_fail_ms = 0;
  int delay_ms = 0;
};

// Waits out the current delay; false on a stop request.
bool RetryWait(const MgrRetry& retry, const RetryState& st) {
  if (retry.terminating()) return false;
  if (st.delay_ms > 0) {
    int64_t since = MonoNowMs() - st.last_fail_ms;
    if (since < st.delay_ms && retry.wait(static_cast<int>(st.delay_ms - since))) return false;
  }
  return !retry.terminating();
}

// Asks the master mgr with `ask` until it answers; `warn_text` is logged
// once per process (`*warned`). The mgr that answered, or null when none is
// known or the start was stopped.
std::shared_ptr<Node> AskUntilAnswered(const MgrRetry& retry, bool* warned, const char* warn_text,
                                       const std::function<MgrCall()>& ask) {
  RetryState st;
  st.first_ms = MonoNowMs();
  for (;;) {
    if (!RetryWait(retry, st)) return nullptr;
    std::shared_ptr<Node> mgr = retry.master_mgr();
    MgrCall call = mgr ? ask() : MgrCall::NoMgr;
    if (call == MgrCall::NoMgr) {
      ZLOG_ERR(LogTopic::General, "Failed to reference master mgr");
      return nullptr;
    }
    if (call == MgrCall::Ok) return mgr;
    if (!*warned) {
      *warned = true;
      ZLOG_WARN(LogTopic::General, "{}", warn_text);
    }
    st.last_fail_ms = MonoNowMs();
    st.delay_ms = NodesTk::GetRetryDelayMS(static_cast<int>(st.last_fail_ms - st.first_ms));
  }
}

}  // namespace

bool ReserveNodeAtMgr(const MgrRetry& retry, const std::function<MgrCall(uint32_t* granted)>& reserve,
                      uint32_t* node_id) {
  static bool warned = false;
  uint32_t granted = 0;
  std::shared_ptr<Node> mgr =
      AskUntilAnswered(retry, &warned, "Failed to register osd. Maybe mgr node is down. Will keep on trying",
                       [&] { return reserve(&granted); });
  if (!mgr) return false;
  *node_id = granted;
  if (granted == 0)
    ZLOG_ERR(LogTopic::General, "Mgr rejected node reservation request. mgr_node={}", mgr->ToStr());
  else
    ZLOG_INFO(LogTopic::General, "Register node successfully");
  return granted != 0;
}

bool ReserveOsdAtMgr(const MgrRetry& retry, const std::string& osd_dir,
                     const std::function<MgrCall(uint64_t capacity, uint16_t* granted)>& reserve,
                     uint16_t* new_id) {
  static bool warned = false;
  *new_id = 0;
  uint64_t capacity = 0;
  if (!StorageTk::OssCapacity(osd_dir, &capacity)) return false;
  uint16_t granted = 0;
  std::shared_ptr<Node> mgr =
      AskUntilAnswered(retry, &warned, "Failed to register osd. Maybe mgr node id down. Will keep on trying",
                       [&] { return reserve(capacity, &granted); });
  if (!mgr) return false;
  *new_id = granted;
  if (granted == 0)
    ZLOG_ERR(LogTopic::General, "Mgr rejected the osd reservation request. mgr_node={}", mgr->ToStr());
  else
    ZLOG_INFO(LogTopic::General, "Register Osd successfully");
  return granted != 0;
}
