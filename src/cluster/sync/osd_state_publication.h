// The publication of the local osds' consistency states to the master mgr in
// every osd-state exchange (mirror mode): one ChangeOsdConsistencyStatesMsg
// with the mgr's and the locally decided state of every local osd of the
// download. Runs on the osd-state thread only; keeps no state of its own
// apart from the caller's published-once flag.
#pragma once

#include <cstdint>
#include <functional>
#include <list>

#include "cluster/sync/mgr_requester.h"
#include "net/message/acknowledgeable_msg.h"
#include "net/message/catalogue/list_ref.h"
#include "net/message/op_codes.h"

// Opcode 1057, answered by ChangeOsdConsistencyStatesRespMsg (1058, the
// mgr's ZarnErr). Three parallel lists, then the ack id (aligned to 4).
class ChangeOsdConsistencyStatesMsg : public AcknowledgeableMsgEncDec<ChangeOsdConsistencyStatesMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kChangeOsdConsistencyStates;
  ChangeOsdConsistencyStatesMsg() : AcknowledgeableMsgEncDec(kOpcode) {}
  ChangeOsdConsistencyStatesMsg(const std::list<uint16_t>* ids, const std::list<uint8_t>* old_states,
                                const std::list<uint8_t>* new_states)
      : AcknowledgeableMsgEncDec(kOpcode) {
    osdIds.ref = ids;
    oldStates.ref = old_states;
    newStates.ref = new_states;
  }
  uint16_t GetFeatureMask() const override { return 1; }
  bool ShapeOk() const {
    return osdIds.get().size() == oldStates.get().size() && osdIds.get().size() == newStates.get().size();
  }

  uint32_t senderNodeType = 2;
  ListRef<std::list<uint16_t>> osdIds;
  ListRef<std::list<uint8_t>> oldStates;
  ListRef<std::list<uint8_t>> newStates;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->senderNodeType;
    CodeList(c, m->osdIds);
    CodeList(c, m->oldStates);
    CodeList(c, m->newStates);
    c % encdec::View(m->ack_id, m->ack_id_len, 4);
  }
};

// Which osds of a download the exchange reports: local ones that are not in
// the down-osd map and whose start-up wait does not run. The wait table is
// looked at only when it had entries at the start of the publication.
struct ReportableOsdRule {
  std::function<bool(uint16_t osd)> is_local;
  std::function<bool(uint16_t osd)> in_down_map;
  // Whether the start-up wait table has any entry; read once per publication.
  std::function<bool()> any_wait;
  // Whether the osd's wait still runs (logs it; forgets a passed one).
  std::function<bool(uint16_t osd)> wait_running;

  static ReportableOsdRule LocalOnly(std::list<uint16_t> local_osds);
};

struct OsdStatePublication {
  // Sends the states of the reportable osds among `ids` (changed or not);
  // false when none is reportable ("No oss status to report") or the mgr did
  // not accept.
  static bool publishLocalOsdStateChanges(MgrRequester& mgr, const std::list<uint16_t>& ids,
                                          const std::list<uint8_t>& old_states,
                                          const std::list<uint8_t>& new_states, const ReportableOsdRule& rule,
                                          bool& published);
  static bool publishLocalOsdStateChanges(MgrRequester& mgr, const std::list<uint16_t>& ids,
                                          const std::list<uint8_t>& old_states,
                                          const std::list<uint8_t>& new_states,
                                          const std::list<uint16_t>& local_osds, bool& published);
  // Erasure-coded mode: the ordinary changes in one message first, then each
  // clean-to-dirty (or clean-to-full-resync) change alone, so that the mgr
  // can refuse one member's move without refusing the others. A refusal with
  // PermissionDenied puts that osd back to its old state through `set_back`.
  // True when every message sent was accepted, and when none was needed; a
  // failed special change clears `published`.
  static bool publishLocalECOsdStateChanges(MgrRequester& mgr, const std::list<uint16_t>& ids,
                                            const std::list<uint8_t>& old_states,
                                            const std::list<uint8_t>& new_states, const ReportableOsdRule& rule,
                                            const std::function<void(uint16_t osd, uint8_t state)>& set_back,
                                            bool& published);
  // One message. True when the mgr answered 0 or 24 (it keeps its states);
  // false without a master mgr (nothing was sent), on a transport failure or
  // another answer.
  static bool publishOsdStateChanges(MgrRequester& mgr, const std::list<uint16_t>& ids,
                                     const std::list<uint8_t>& old_states, const std::list<uint8_t>& new_states,
                                     bool& published, bool* force_keep);
};
