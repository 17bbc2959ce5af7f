// The text debug console (1029 -> 1030): one line of words, the command word
// first, answered with the command's output text; every bad or missing
// argument is answered with a text, never by failing the request. Runs on
// control-queue workers; it reads the daemon only through DebugEnv, whose
// members take the locks of what they read, one at a time. Outputs are cut
// so that the answer always fits one message.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/project_quota_data_used.h"
#include "net/message/catalogue/quota_info_msgs.h"
#include "net/message/request_msgs.h"

class ExceededQuotaPerOsd;
class NetMessageFactory;
class ExceededQuotaStore;

struct DebugEnv {
  // Whether the sender may use the console at all (a node of the cluster);
  // unset admits everyone.
  std::function<bool(const NetMessage::RespCtx& ctx)> may_ask;
  std::function<std::string()> version;
  // A copy of the osd's locked chunk ids; false when the osd has no lock
  // contents.
  std::function<bool(uint16_t osd, std::set<std::string>* locked)> chunk_locks;
  // Whether a mirror resync manager exists.
  std::function<bool()> has_mirror_resyncer;
  // The file and directory queue lengths of the osd's mirror resync job,
  // read while the job cannot go away; nullopt without a job.
  std::function<std::optional<std::pair<uint32_t, uint32_t>>(uint16_t osd)> resync_queues;
  // Whether `text` is a valid value of the setting `key` (nothing changes).
  std::function<bool(const std::string& key, const std::string& text)> setting_ok;
  // Hands a checked text to the setting `key`.
  std::function<void(const std::string& key, const std::string& text)> set_setting;
  // The iops and bandwidth limiters of both resync managers.
  std::function<void(uint32_t iops)> set_iops_rate;
  std::function<void(int64_t bytes_per_s)> set_bw_rate;
  std::function<void(bool* enabled, uint32_t* iops, int64_t* bw)> qos_settings;
  // Whether the sender may change live settings ("setresyncqos").
  std::function<bool(const NetMessage::RespCtx& ctx)> may_change_qos;
  // The connection report of the node store of `type` (1 mds, 2 oss, 4 mgr)
  // for `node_id` (0: every node).
  std::function<std::string(int type, uint32_t node_id, bool detail, bool idle)> socket_conn;
  // Per normal request queue, in table order: the osd id it is registered
  // under and its general, direct and busy-worker texts.
  struct QueueStats {
    uint16_t osd = 0;
    std::string general, direct, busy;
  };
  std::function<std::vector<QueueStats>()> queue_stats;
  std::function<std::vector<uint32_t>()> session_ids;
  // The open files of a session (logging up to `budget` of them at DBG and
  // lowering it); nullopt when the session is gone.
  std::function<std::optional<size_t>(uint32_t id, int* budget)> session_open_files;
  std::function<std::list<uint16_t>()> osd_ids;
  // Whether this daemon serves the osd.
  std::function<bool(uint16_t osd)> is_local_osd;
  std::function<bool(uint16_t osd, uint64_t project, std::list<ProjectQuotaDataUsed>* out)> project_used;
  std::function<ExceededQuotaPerOsd*()> exceeded;
  // Usage of ids first..last of `type` summed over the local osds, or on
  // `osd` alone.
  std::function<bool(std::optional<uint16_t> osd, uint32_t first, uint32_t last, int32_t type,
                     std::list<QuotaData>* out)>
      used_quota;
  // How many ids one "usedquota" asks at most.
  std::function<uint32_t()> used_quota_max_ids;
};

// The words after the command word, split at single spaces as a line reader
// splits them: two spaces give an empty word, a newline stays in its word.
class DebugWords {
 public:
  explicit DebugWords(const std::string& rest) : in_(rest) {}
  // False at the end (then `w` is empty).
  bool Next(std::string* w);
  bool AtEnd() { return in_.peek() == std::char_traits<char>::eof(); }

 private:
  std::istringstream in_;
};

class DebugMsgEx : public DebugMsg {
 public:
  using DebugMsg::DebugMsg;
  // The most an output may hold: one 4 MiB message less its header, the
  // string length and the NUL.
  static constexpr size_t kMaxOutput = 4194259;

  bool Process(RespCtx& ctx) override;
  // Runs the command text against `env` (null: no daemon state).
  static std::string processCommand(const std::string& text, const DebugEnv* env, const RespCtx* ctx);
};

namespace DebugInfo {
std::string processOpQuotaExceeded(DebugWords& words, const ExceededQuotaStore* store);
}

void RegisterDebugHandler(NetMessageFactory& factory);
