// Handlers of the requests that set (1055) and read (1062) the consistency
// states of this daemon's own osds. The set request comes from the master mgr
// and from the daemon that serves a local osd's mirror partner or EC master;
// the read request from mgr and oss nodes. Both run on a worker thread,
// keep no state of their own and reach the osd store only through the
// environment the application lends (none lent: every osd reads as unknown
// and nothing is set).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/process_registry.h"
#include "net/message/catalogue/osd_consistency_msgs.h"

class OssGate;
struct ClusterView;

struct OsdConsistencyEnv {
  // The osd store's list of local osds.
  std::function<std::vector<uint16_t>()> local_osds;
  // The epoch of a local osd's record, read under the store's read lock;
  // false when the osd has no record.
  std::function<bool(uint16_t osd, uint32_t* epoch)> osd_epoch;
  // The recorded master of the osd's EC resync, 0 when none.
  std::function<uint16_t(uint16_t osd)> ec_resync_master;
  // OsdStore::SetState: records the state, reports it to the mgr when
  // `notify`, leaves a one-shot mark when `mark`; false for an unknown osd.
  std::function<bool(uint16_t osd, OsdConsistencyState state, bool notify, bool mark)> set_state;
  // Each requested osd's state in request order, warning for an osd that is
  // not local.
  std::function<std::vector<OsdConsistencyState>(const std::vector<uint16_t>& osds)> get_states;

  // Who may send what.
  std::function<bool(const NetMessage::RespCtx&)> from_mgr;
  std::function<bool(const NetMessage::RespCtx&)> from_oss;
  // Whether the request came from the daemon that serves the osd's mirror
  // partner or its EC group's master.
  std::function<bool(const NetMessage::RespCtx&, uint16_t osd)> from_partner_of;

  // from_partner_of over the maps of `view` and the node addresses of
  // `gate`: the other member of the osd's mirror group, else the master of
  // its EC group when that is another osd.
  static bool FromPartnerOf(const ClusterView& view, const OssGate& gate, const NetMessage::RespCtx& ctx,
                            uint16_t osd);

  // The one the App lent (ProcessRegistry::osd_consistency); null without one.
  static const OsdConsistencyEnv* Current() {
    return ProcessRegistry::Get().osd_consistency.load(std::memory_order_acquire);
  }
};

class SetOsdConsistencyStatesMsgEx : public SetOsdConsistencyStatesMsg {
 public:
  // Answers one SetOsdConsistencyStatesRespMsg: 0, or the code of the last
  // osd that failed (osds before and after it are still handled); 1 and
  // nothing set when the lists differ in length; 24 and nothing set for a
  // sender that may not set these osds. Never an AckMsg.
  bool Process(RespCtx& ctx) override;

 private:
  bool SenderMaySet(const RespCtx& ctx, const OsdConsistencyEnv* env) const;
};

class GetOsdConsistencyStatesMsgEx : public GetOsdConsistencyStatesMsg {
 public:
  // Answers one GetOsdConsistencyStatesRespMsg with a state per requested
  // osd; a sender that is neither a mgr nor an oss node gets the control
  // answer instead.
  bool Process(RespCtx& ctx) override;
};
