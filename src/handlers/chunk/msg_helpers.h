// Helpers the chunk handlers share: the standby gate, the master osd of an EC
// group, the directory descriptor of a local osd for a request's role (with
// the refusals of osds in a bad state), and the folding of a forwarded
// request's result into the master's answer. A helper that refuses answers
// the requester itself (SpecialRespMsg code 1) and says so, except the EC
// member's fold, which only reports (see ProcessECSlaveRet). Stateless; any
// worker thread may call; maps and the osd store are read under their own
// locks for the look-up only.
#pragma once

#include <cstdint>

#include "common/unique_fd.h"
#include "common/zarn_err.h"
#include "net/message/net_message.h"

struct ChunkHandlerEnv;
class Session;

// The session of a client request: the stored one, else a new one charged
// to the request's sender (ChunkHandlerEnv::session_sender). Null when the
// session store refuses a new session (or there is none). `*created` (may
// be null) tells whether the call made it.
Session* RefRequestSession(const ChunkHandlerEnv& env, const NetMessage::RespCtx& ctx, uint32_t session_id,
                           bool* created = nullptr);

class MsgHelperStandby {
 public:
  // 0 while the standby maps are fresh; otherwise 3, having answered
  // "Checking standby state failed. " when `reply` is set.
  [[nodiscard]] static ZarnErr checkStandbyState(NetMessage::RespCtx& ctx, bool reply,
                                                 const ChunkHandlerEnv& env);
};

class MsgUtils {
 public:
  struct Context {
    uint16_t osd_id = 0;
    bool is_mirror = false;
    bool skip_state_check = false;
    bool is_standby = false;
    bool is_ec = false;
  };
  static const char* KindName(const Context& c);

  // The master osd of EC group `osd_id`; 0 (logged) when unknown.
  static uint16_t GetOsdID(const ChunkHandlerEnv& env, Context c);
  // The osd's directory for the context's role as a descriptor the caller
  // owns, invalid when there is none; *answered tells whether the requester
  // was answered.
  static UniqueFd GetOsdFD(NetMessage::RespCtx& ctx, const ChunkHandlerEnv& env, Context c, bool* answered);
  // Result of forwarding to a mirror slave: 0 go on, 3 stop (answered).
  [[nodiscard]] static ZarnErr ProcessSlaveRet(const NetMessage::RespCtx& ctx, const ChunkHandlerEnv& env,
                                               uint16_t mirror_group_id, int8_t sock_state, ZarnErr err);
  // Result of sending to one EC member: 0 go on, 3 stop. It answers
  // nothing: one request reaches several members, any number of which may
  // fail, and its caller answers it once for all of them. *record_refused
  // says that the member passed the connection-error limit and the mgr
  // refused its needs-resync record; that request's answer is then
  // kNeedsResyncRefused.
  [[nodiscard]] static ZarnErr ProcessECSlaveRet(const ChunkHandlerEnv& env, uint16_t master_osd_id,
                                                 uint16_t slave_osd_id, int8_t sock_state, ZarnErr ret,
                                                 bool* record_refused);

  // The control answer's text when the mgr could not be told that a peer
  // needs a resync.
  static constexpr const char* kNeedsResyncRefused = "Unable to notify mgr of slave's needs_resync state.";
};
