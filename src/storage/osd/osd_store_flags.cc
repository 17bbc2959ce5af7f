// Needs-resync flags: a mirror master's mark of its slave in ".resyncstat"
// and an erasure-coded osd's marks of its peers in ".ecresyncstat". Both are
// the same bit set: bit 0 "the mgr has not accepted this yet", bit 1 "the
// peer needs a resync". A change is written locally first, then announced;
// the unacknowledged bit goes only once the mgr has accepted.
//
// A mark counts only once it is on disk: a write that did not complete and
// sync makes the operation answer false, so its caller (a forwarding chunk
// handler, the periodic check) tries again rather than believing the slave
// is marked while a restart would forget it.
//
// storeLock is never held across a request: the change is written under it,
// the lock is released for the announcement (whose answer may take 120 s,
// and every reader of the store would wait that long), and the acceptance is
// applied under it again only when no other write of the same flag came
// meanwhile. A write that came since carries its own announcement; when it
// set the state that the mgr just accepted the request counts as done, when
// it set the other state this one's answer is stale and the result false.
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>

#include "common/backtrace.h"
#include "common/config/serde.h"
#include "common/logger.h"
#include "common/string_tk.h"
#include "storage/osd/osd_store.h"

namespace {

// The bits of a mark: ".resyncstat" holds one, ".ecresyncstat" one per peer.
constexpr int kMarkUnacked = 1;  // the mgr has not accepted it yet
constexpr int kMarkNeedsResync = 2;  // the peer needs a resync
// Marked and not yet accepted: what a new mark writes.
constexpr int kMarkPending = kMarkNeedsResync | kMarkUnacked;

const char* ReachName(uint32_t reach) {
  switch (reach) {
    case 0: return "up";
    case 1: return "pend";
    case 2: return "down";
    case 3: return "maint";
  }
  return "err";
}

const char* ConsistencyName(uint32_t c) {
  switch (c) {
    case OsdConsistencyState_Clean: return "clean";
    case OsdConsistencyState_Dirty: return "dirty";
    case OsdConsistencyState_Warning: return "warning";
    case OsdConsistencyState_FullResync: return "dirty";
  }
  return "err";
}

std::string StateName(const OsdPeerState& s) {
  return std::string(ReachName(s.reach)) + "/" + ConsistencyName(s.consistency);
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// The text of ".ecresyncstat" from its parsed lines, keys in map order.
std::string PrintStates(const std::map<std::string, std::string>& states) {
  std::string out;
  for (const auto& [key, value] : states) {
    if (key.empty() || key[0] == '#' || value.empty()) {
      out += key + "\n";
    } else {
      out += key + "=" + value + "\n";
    }
  }
  return out;
}

}  // namespace

// ---- hooks with their defaults ---------------------------------------------

namespace {

uint16_t MirrorPeer(const OsdFlagHooks& h, uint16_t osd, bool* isMaster) {
  *isMaster = false;
  return h.mirror_peer ? h.mirror_peer(osd, isMaster) : 0;
}

std::vector<uint16_t> EcPeers(const OsdFlagHooks& h, uint16_t osd, bool* isMaster) {
  *isMaster = false;
  return h.ec_peers ? h.ec_peers(osd, isMaster) : std::vector<uint16_t>{};
}

bool Mapped(const OsdFlagHooks& h, uint16_t osd) { return h.osd_mapped && h.osd_mapped(osd); }

// The state store's record of `osd` into `out`, which keeps what the caller
// preset when there is none.
bool ClusterState(const OsdFlagHooks& h, uint16_t osd, OsdPeerState* out) {
  return h.cluster_state && h.cluster_state(osd, out);
}

// Holds an osd's resync lock for one step of a periodic check.
class OsdLockGuard {
 public:
  OsdLockGuard(const OsdFlagHooks& h, uint16_t osd) : h_(h), osd_(osd) {
    locked_ = !h_.try_lock_osd || h_.try_lock_osd(osd_);
  }
  ~OsdLockGuard() {
    if (locked_ && h_.unlock_osd) h_.unlock_osd(osd_);
  }
  OsdLockGuard(const OsdLockGuard&) = delete;
  OsdLockGuard& operator=(const OsdLockGuard&) = delete;
  bool locked() const { return locked_; }

 private:
  const OsdFlagHooks& h_;
  uint16_t osd_;
  bool locked_ = false;
};

uint8_t CachedFlag(const OsdData& d) { return d.resyncStatFile ? d.resyncStatFile->cached() : 0; }

// storeLock held exclusively.
bool WriteFlag(uint16_t osd, OsdData& d, uint8_t value) {
  if (d.resyncStatFile && d.resyncStatFile->write(value)) {
    ++d.mirrorFlagWrites;
    return true;
  }
  ZLOG_WARN(LogTopic::General, "Failed to write mirror needs-resync flag osd_id={} value={}", osd, value);
  return false;
}

uint64_t EcFlagWrites(const OsdData& d, uint16_t peer) {
  auto it = d.ecFlagWrites.find(peer);
  return it == d.ecFlagWrites.end() ? 0 : it->second;
}

// After the mgr accepted `announced`: whether that acceptance still stands
// for the flag, which now holds `now` after `writes` writes (`writesBefore`
// when the request went out). Equal counts: apply it (the caller writes the
// value without its unacknowledged bit). Another write meanwhile: done when
// it set the same state (its own announcement clears its bit), stale when it
// set the other one.
enum class Acceptance { kApply, kDone, kStale };
Acceptance Judge(uint64_t writesBefore, uint64_t writes, int announced, int now) {
  if (writes == writesBefore) return Acceptance::kApply;
  return (now & kMarkNeedsResync) == (announced & kMarkNeedsResync) ? Acceptance::kDone : Acceptance::kStale;
}

}  // namespace

// ---- the periodic check of one (master, peer) pair -----------------------

namespace {

// The lines a pair check writes; each kind of mark says them in its own words.
enum class PairLine {
  kNeeds,  // the mark asks for a resync
  kMarked,  // the peer shown clean was marked again
  kMasterGone,
  kMasterNotClean,  // the master's own consistency is not clean
  kMasterNotUpClean,  // the cluster view shows the master not up and clean
  kPeerUnknown,  // the cluster view has no record of the peer
  kFetchAgain,  // the view shows the peer up and dirty, the mark does not
  kFetchFailed,
  kFetchedNotUpDirty,
  kStarted,
  kStartFailed,
};

struct PairNote {
  uint16_t master = 0;
  uint16_t peer = 0;
  uint32_t own = OsdConsistencyState_Clean;  // kMasterNotClean
  OsdPeerState state;  // kMasterNotUpClean: the master's; kFetchedNotUpDirty: the peer's fresh one
  ZarnErr err = ZarnErr_OK;  // kStartFailed
};

void SayMirrorPair(PairLine line, const PairNote& n) {
  static constexpr const char* kFn = "checkMirrorNeedsResync";
  switch (line) {
    case PairLine::kNeeds:
      ZLOG_FN(LogTopic::General, LogDbg, kFn, "Resync stat indication found for osd master_osd_id={}", n.master);
      break;
    case PairLine::kMarked:
      ZLOG_FN(LogTopic::States, LogInfo, kFn, "Set needs-resync state for mirror osd slave_osd_id={}", n.peer);
      break;
    case PairLine::kMasterGone:
      ZLOG_FN(LogTopic::General, LogDbg, kFn, "Osd state invalid for osd ID master_osd_id={}", n.master);
      break;
    case PairLine::kMasterNotClean:
      ZLOG_FN(LogTopic::General, LogDbg, kFn,
              "Osd state isn't good. Won't check mirror osd state master_osd_id={}", n.master);
      break;
    case PairLine::kMasterNotUpClean:
      ZLOG_FN(LogTopic::General, LogWarn, kFn, "Osd={} is {}/{} and won't check mirror osd state", n.master,
              ReachName(n.state.reach), ConsistencyName(n.state.consistency));
      break;
    case PairLine::kPeerUnknown:
      ZLOG_FN(LogTopic::General, LogDbg, kFn, "Mirror osd state invalid for osd ID slave_osd_id={}", n.peer);
      break;
    case PairLine::kFetchAgain:
      ZLOG_FN(LogTopic::General, LogInfo, kFn,
              "States in memory and mirror-need-resync are different. Fetch osd states again master_osd_id={}",
              n.master);
      break;
    case PairLine::kFetchFailed:
      ZLOG_FN(LogTopic::General, LogWarn, kFn, "Failed to get osd state slave_osd_id={}", n.peer);
      break;
    case PairLine::kFetchedNotUpDirty:
      ZLOG_FN(LogTopic::General, LogWarn, kFn, "Osd slave_osd_id={} mirror_osd_state={}", n.peer,
              StateName(n.state));
      break;
    case PairLine::kStarted:
      ZLOG_FN(LogTopic::General, LogInfo, kFn, "Started mirror resync job master_osd_id={}", n.master);
      break;
    case PairLine::kStartFailed:
      ZLOG_FN(LogTopic::General, LogDbg, kFn, "Failed to start mirror resync job master_osd_id={}, err={}",
              n.master, ZarnErrToStr(n.err));
      break;
  }
}

void SayEcPair(PairLine line, const PairNote& n) {
  static constexpr const char* kFn = "CheckECNeedsResync";
  switch (line) {
    case PairLine::kNeeds:
      ZLOG_FN(LogTopic::General, LogInfo, kFn, "Need resync master_osd={} slave_osd={}", n.master, n.peer);
      break;
    case PairLine::kMarked:
      ZLOG_FN(LogTopic::States, LogInfo, kFn, "Set needs-resync state for slave_osd={}", n.peer);
      break;
    case PairLine::kMasterGone:
      ZLOG_FN(LogTopic::General, LogDbg, kFn, "Osd state invalid for master_osd={}", n.master);
      break;
    case PairLine::kMasterNotClean:
      ZLOG_FN(LogTopic::General, LogDbg, kFn, "Osd={} state={} so skip checking slave state", n.master,
              ConsistencyName(n.own));
      break;
    case PairLine::kMasterNotUpClean: break;  // an EC master's view record is not consulted
    case PairLine::kPeerUnknown:
      ZLOG_FN(LogTopic::General, LogDbg, kFn, "EC osd state invalid for slave_osd={}", n.peer);
      break;
    case PairLine::kFetchAgain:
      ZLOG_FN(LogTopic::General, LogInfo, kFn, "Fetch osd states again master_osd={} slave_osd={}", n.master,
              n.peer);
      break;
    case PairLine::kFetchFailed:
      ZLOG_FN(LogTopic::General, LogWarn, kFn, "Failed to find state for osd={}", n.peer);
      break;
    case PairLine::kFetchedNotUpDirty:
      ZLOG_FN(LogTopic::General, LogWarn, kFn, "slave_osd={} slave_osd_state={}", n.peer, StateName(n.state));
      break;
    case PairLine::kStarted:
      ZLOG_FN(LogTopic::General, LogInfo, kFn, "Started resync job master_osd={} slave_osd={}", n.master, n.peer);
      break;
    case PairLine::kStartFailed:
      ZLOG_FN(LogTopic::General, LogDbg, kFn, "Failed to start resync job master_osd={} slave_osd={} err={}",
              n.master, n.peer, ZarnErrToStr(n.err));
      break;
  }
}

}  // namespace

// One kind of mark as a pair check sees it. The readers and writers run
// under storeLock, which the check takes (shared to read, exclusively to
// write); the others take it themselves.
struct OsdStore::NeedsResyncPair {
  uint16_t master = 0;
  uint16_t peer = 0;
  // The master's mark of the peer; none when the master is no longer open.
  std::function<std::optional<int>()> read_mark;
  // Writes the mark; false when it is not on disk.
  std::function<bool(int)> write_mark;
  // Marks the peer again and announces it; false when that failed.
  std::function<bool()> mark_peer;
  std::function<void()> remove_unacked;
  std::function<ZarnErr()> start;
  // Whether a failed mark ends this pair's check (the mirror check goes on).
  bool failed_mark_stops = false;
  // Whether the cluster view must show the master up and clean before a
  // resync starts (a mirror master only).
  bool master_up_clean_in_view = false;
  void (*say)(PairLine, const PairNote&) = nullptr;
};

// Own osd clean; peer up and dirty; fetch again when the mark says
// otherwise; mark, then start. The caller holds the master's osd lock.
void OsdStore::CheckNeedsResyncPair(const NeedsResyncPair& pair) {
  PairNote note;
  note.master = pair.master;
  note.peer = pair.peer;
  std::optional<int> mark;
  {
    std::shared_lock lk(storeLock);
    mark = pair.read_mark();
  }
  if (!mark) {
    pair.say(PairLine::kMasterGone, note);
    return;
  }
  const bool needs = (*mark & kMarkNeedsResync) != 0;
  if (needs) {
    pair.say(PairLine::kNeeds, note);
    OsdPeerState peer;  // up and dirty unless the store says otherwise
    peer.reach = 0;
    peer.consistency = OsdConsistencyState_Dirty;
    (void)ClusterState(flagHooks, pair.peer, &peer);  // the defaults stand for an unknown osd
    if (peer.consistency == OsdConsistencyState_Clean) {
      if (!pair.mark_peer() && pair.failed_mark_stops) return;
      pair.say(PairLine::kMarked, note);
    } else if (peer.consistency == OsdConsistencyState_Dirty && *mark == kMarkPending) {
      // The cluster already shows the peer dirty: the mgr holds the mark.
      pair.remove_unacked();
    }
  }
  {
    std::shared_lock lk(storeLock);
    auto it = osdDataMap.find(pair.master);
    if (it == osdDataMap.end()) {
      pair.say(PairLine::kMasterGone, note);
      return;
    }
    note.own = it->second->consistencyState;
  }
  if (note.own != OsdConsistencyState_Clean) {
    pair.say(PairLine::kMasterNotClean, note);
    return;
  }
  if (pair.master_up_clean_in_view) {
    note.state.reach = 2;  // a missing record counts as down and clean
    note.state.consistency = OsdConsistencyState_Clean;
    (void)ClusterState(flagHooks, pair.master, &note.state);  // the defaults stand for an unknown osd
    if (note.state.reach != 0 || note.state.consistency != OsdConsistencyState_Clean) {
      pair.say(PairLine::kMasterNotUpClean, note);
      return;
    }
  }
  OsdPeerState peer;
  if (!ClusterState(flagHooks, pair.peer, &peer)) {
    pair.say(PairLine::kPeerUnknown, note);
    return;
  }
  if (!peer.UpDirty()) return;
  if (!needs) {
    pair.say(PairLine::kFetchAgain, note);
    OsdPeerState fresh;
    if (!MgrState(pair.peer, &fresh)) {
      pair.say(PairLine::kFetchFailed, note);
      return;
    }
    note.state = fresh;
    if (!fresh.UpDirty()) {
      pair.say(PairLine::kFetchedNotUpDirty, note);
      return;
    }
    std::unique_lock lk(storeLock);
    // Without the mark on disk a restart would forget the peer: the next
    // check starts over.
    if (!pair.write_mark(kMarkPending)) return;
  }
  note.err = pair.start();
  pair.say(note.err == ZarnErr_OK ? PairLine::kStarted : PairLine::kStartFailed, note);
}

// ---- mirror ---------------------------------------------------------------

bool OsdStore::MgrState(uint16_t osd, OsdPeerState* out) {
  CombinedOsdState fresh;
  if (!GetOsdStateFromMgr(osd, fresh)) return false;
  out->reach = fresh.reachState;
  out->consistency = fresh.consistencyState;
  return true;
}

uint16_t OsdStore::UpdateConnErrToMirror(uint16_t osd, bool isErr) {
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::General, "Invalid osd={}", osd);
    return 0;
  }
  if (!isErr) {
    it->second->mirrorConnErrCount.store(0);
    return 0;
  }
  return static_cast<uint16_t>(it->second->mirrorConnErrCount.fetch_add(1) + 1);
}

void OsdStore::ResetMasterOsdRpcErr(const std::list<uint16_t>& osds) {
  std::shared_lock lk(storeLock);
  for (uint16_t osd : osds) {
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end()) {
      ZLOG_WARN(LogTopic::General, "Invalid osd={}", osd);
      continue;
    }
    ZLOG_DBG(LogTopic::General, "Reset rpc err master osd_id={}", osd);
    it->second->mirrorConnErrCount.store(0);
  }
}

bool OsdStore::setMirrorNeedsResync(uint16_t osd) {
  uint8_t value = 0;
  {
    std::shared_lock lk(storeLock);
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end()) {
      ZLOG_WARN(LogTopic::General, "Invalid osd={}", osd);
      return false;
    }
    it->second->mirrorConnErrCount.store(0);
    value = CachedFlag(*it->second);
  }
  if (value == kMarkNeedsResync) return true;
  if (value == kMarkPending) return false;  // the periodic check repeats the announcement
  {
    std::unique_lock lk(storeLock);
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end()) {
      ZLOG_WARN(LogTopic::General, "Invalid osd={}", osd);
      return false;
    }
    value = CachedFlag(*it->second);
    if (value == kMarkNeedsResync) return true;
    if (value == kMarkPending) return false;
    if (!WriteFlag(osd, *it->second, kMarkPending)) return false;
  }
  ZLOG_INFO(LogTopic::Mirroring, "Give a hint about who trigger resync");
  DumpStack();
  ZLOG_INFO(LogTopic::Mirroring, "Will set mirror need-resync osd.master={}", osd);
  bool held = false;
  if (!setMirrorNeedsResyncComm(osd, &held)) {
    ZLOG_WARN(LogTopic::General, "Failed to reach mgr osd.master={}", osd);
    return false;
  }
  return MarkTakesHold(osd, held);
}

bool OsdStore::setMirrorNeedsResync(uint16_t osd, bool needsResync) {
  uint8_t value = 0;
  {
    std::shared_lock lk(storeLock);
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end()) {
      ZLOG_WARN(LogTopic::General, "Invalid osd ID. osd_id={}", osd);
      return false;
    }
    it->second->mirrorConnErrCount.store(0);
    value = CachedFlag(*it->second);
  }
  if (needsResync && value == kMarkNeedsResync) return true;
  const uint8_t next = needsResync ? kMarkPending : kMarkUnacked;
  {
    std::unique_lock lk(storeLock);
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end()) {
      ZLOG_WARN(LogTopic::General, "Invalid osd ID. osd_id={}", osd);
      return false;
    }
    if (needsResync && CachedFlag(*it->second) == kMarkNeedsResync) return true;
    if (!WriteFlag(osd, *it->second, next)) return false;
  }
  ZLOG_INFO(LogTopic::Mirroring, "Will set mirror need-resync flag. osd_id={}, mirror_need_resync={}", osd,
            Bool(needsResync));
  bool held = false;
  if (!setMirrorNeedsResyncComm(osd, &held)) {
    ZLOG_WARN(LogTopic::General, "Failed to reach mgr for state update. Will retry. mirror_need_resync={}",
              Bool(needsResync));
    return false;
  }
  return !needsResync || MarkTakesHold(osd, held);
}

bool OsdStore::MarkTakesHold(uint16_t osd, bool held) {
  if (TryToInformSlaveOsdNeedsResync(osd, 0, false)) return true;
  // Once the mgr holds the mark (2) the slave learns of it from the mgr's
  // map: a stopped or refusing slave, the usual reason for the mark, must
  // not fail it, or every first write to a stopped slave would fail once.
  // The periodic check may have written the mark pending again while the
  // mgr answered; the mgr's acceptance holds all the same.
  if (held) return true;
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  return it != osdDataMap.end() && CachedFlag(*it->second) == kMarkNeedsResync;
}

bool OsdStore::setMirrorNeedsResyncComm(uint16_t osd, bool* mgr_holds_mark) {
  bool held_here = false;
  bool& held = mgr_holds_mark != nullptr ? *mgr_holds_mark : held_here;
  held = false;
  std::shared_ptr<OsdData> d;
  std::optional<uint8_t> value;
  uint64_t writes = 0;
  {
    // Exclusive for the file read, which refreshes the cached value.
    std::unique_lock lk(storeLock);
    auto it = osdDataMap.find(osd);
    // An osd that went since the caller found it is answered, never thrown.
    if (it == osdDataMap.end() || !it->second->resyncStatFile) {
      ZLOG_WARN(LogTopic::General, "Invalid osd={}", osd);
      return false;
    }
    d = it->second;
    value = d->resyncStatFile->read();
    writes = d->mirrorFlagWrites;
  }
  if (!value || (*value & kMarkUnacked) == 0) {
    held = value && (*value & kMarkNeedsResync) != 0;
    return true;
  }
  bool isMaster = false;
  uint16_t peer = MirrorPeer(flagHooks, osd, &isMaster);
  if (!isMaster) {
    ZLOG_INFO(LogTopic::General, "Osd={} not master and wont set needresync for peer={}", osd, peer);
    return true;
  }
  const bool dirty = (*value & kMarkNeedsResync) != 0;
  FlagSend r = flagHooks.announce_to_mgr ? flagHooks.announce_to_mgr(peer, dirty) : FlagSend{};
  if (r.kind == FlagSend::kNoTarget) {
    ZLOG_WARN(LogTopic::General, "Failed to ref mgr when trying to set needresync for peer={}", peer);
    return false;
  }
  if (r.kind == FlagSend::kSendFailed) {
    ZLOG_WARN(LogTopic::General, "Failed to reach mgr when trying to set needresync for peer={}", peer);
    return false;
  }
  if (r.result != 0) {
    ZLOG_WARN(LogTopic::General, "Mgr dont accept state peer_osd={} needresync={}", peer, Bool(dirty));
    return false;
  }
  ZLOG_INFO(LogTopic::General, "Mgr accepted state={} for peer={}", dirty ? "dirty" : "clean", peer);
  {
    std::unique_lock lk(storeLock);
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end() || it->second != d) {
      ZLOG_WARN(LogTopic::General, "Invalid osd={}", osd);
      return false;
    }
    switch (Judge(writes, d->mirrorFlagWrites, *value, CachedFlag(*d))) {
      case Acceptance::kApply:
        // Accepted but not recorded: still pending, so the next check repeats it.
        if (!WriteFlag(osd, *d, static_cast<uint8_t>(*value & ~kMarkUnacked))) return false;
        break;
      case Acceptance::kDone: break;
      case Acceptance::kStale:
        ZLOG_INFO(LogTopic::General,
                  "Mirror needs-resync flag changed while the mgr answered. osd_id={} announced={} now={}", osd,
                  *value, CachedFlag(*d));
        return false;
    }
  }
  held = dirty;
  if (dirty) ZLOG_INFO(LogTopic::General, "Marked slave as needresync master={}", osd);
  return true;
}

bool OsdStore::TryToInformSlaveOsdNeedsResync(uint16_t osd, uint16_t peer, bool isEC) {
  {
    std::shared_lock lk(storeLock);
    if (std::find(localOsdIDs.begin(), localOsdIDs.end(), peer) != localOsdIDs.end()) {
      ZLOG_DBG(LogTopic::General, "Slave osd_id={} is local no need to inform", peer);
      return false;
    }
  }
  uint16_t slave = peer;
  bool isMaster = false;
  if (isEC) {
    (void)EcPeers(flagHooks, osd, &isMaster);  // only isMaster
    if (!isMaster) {
      ZLOG_INFO(LogTopic::General,
                "Osd isn't master. Will not set slave osd need-resync.osd_id={} slave_osd_id={}", osd, peer);
      return false;
    }
  } else {
    slave = MirrorPeer(flagHooks, osd, &isMaster);
    if (!isMaster) {
      ZLOG_INFO(LogTopic::General,
                "Osd isn't master. Will not set mirror osd need-resync.osd_id={} mirror_osd_id={}", osd, slave);
      return false;
    }
  }
  ZLOG_DBG(LogTopic::General, "Try to inform slave osd needs resync, slave_osd_id={} is_ec={}", slave,
           Bool(isEC));
  FlagSend r = flagHooks.inform_slave ? flagHooks.inform_slave(slave) : FlagSend{};
  switch (r.kind) {
    case FlagSend::kNoTarget:
      ZLOG_WARN(LogTopic::General,
                "Failed to inform slave needs resync, unknown oss node. slave_osd_id={} peer_node_id={}", slave,
                r.node);
      return false;
    case FlagSend::kSendFailed:
      ZLOG_DBG(LogTopic::Mirroring,
               "Failed to comm mirror while inform needs resync. osd_id={} mirror_osd_id={} mirror_node_id={}",
               osd, slave, r.node);
      return false;
    case FlagSend::kAnswered: break;
  }
  if (r.result != 0) {
    ZLOG_WARN(LogTopic::Mirroring,
              "Failed to inform mirror needs resync. osd_id={} mirror_osd_id={} mirror_node_id={} err={}", osd,
              slave, r.node, ZarnErrToStr(static_cast<ZarnErr>(r.result)));
    return false;
  }
  return true;
}

bool OsdStore::RmMirrorNeedsResyncUnackedFlag(uint16_t osd) {
  std::unique_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  // The periodic check found the osd a moment ago; one that went since is
  // logged and skipped.
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::General, "Invalid osd={}", osd);
    return false;
  }
  if (CachedFlag(*it->second) == kMarkPending) {
    if (!WriteFlag(osd, *it->second, kMarkNeedsResync)) return false;
    ZLOG_INFO(LogTopic::General, "Removed mirror needs resync unacked flag. osd_id={}", osd);
    return true;
  }
  ZLOG_INFO(LogTopic::General, "Not need to remove mirror needs resync unacked flag. osd_id={}", osd);
  return false;
}

bool OsdStore::CheckAndResetMirrorNeedsResync(uint16_t osd) {
  uint8_t value = 0;
  {
    std::shared_lock lk(storeLock);
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end()) {
      ZLOG_WARN(LogTopic::General, "Invalid osd ID osd_id={}", osd);
      return false;
    }
    value = CachedFlag(*it->second);
  }
  if (value == 0) return true;
  ZLOG_DBG(LogTopic::General, "Reset needs resync local_osd={}", osd);
  std::unique_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::General, "Invalid osd ID osd_id={}", osd);
    return false;
  }
  if (CachedFlag(*it->second) != 0 && !WriteFlag(osd, *it->second, 0)) return false;
  return true;
}

void OsdStore::checkMirrorNeedsResync() {
  std::map<uint16_t, uint16_t> masters, others;
  {
    std::shared_lock lk(storeLock);
    for (uint16_t osd : localOsdIDs) {
      bool isMaster = false;
      uint16_t peer = MirrorPeer(flagHooks, osd, &isMaster);
      (isMaster ? masters : others)[osd] = peer;
    }
  }
  for (const auto& [m, s] : masters) {
    try {
      if (!Mapped(flagHooks, m) || !Mapped(flagHooks, s)) {
        ZLOG_WARN(LogTopic::General, "Failed to find osd id in osd mapper master_osd_id={} slave_osd_id={}", m,
                  s);
        continue;
      }
      OsdLockGuard lock(flagHooks, m);
      if (!lock.locked()) {
        ZLOG_INFO(LogTopic::General, "Failed to lock osd master_osd_id={}", m);
        continue;
      }
      const uint16_t master = m;
      NeedsResyncPair pair;
      pair.master = m;
      pair.peer = s;
      pair.read_mark = [this, master]() -> std::optional<int> {
        auto it = osdDataMap.find(master);
        if (it == osdDataMap.end()) return std::nullopt;
        return CachedFlag(*it->second);
      };
      pair.write_mark = [this, master](int value) {
        auto it = osdDataMap.find(master);
        return it != osdDataMap.end() && WriteFlag(master, *it->second, static_cast<uint8_t>(value));
      };
      pair.mark_peer = [this, master] { return setMirrorNeedsResync(master, true); };
      pair.remove_unacked = [this, master] { (void)RmMirrorNeedsResyncUnackedFlag(master); };  // logged
      pair.start = [this, master] {
        return flagHooks.start_mirror_resync ? flagHooks.start_mirror_resync(master) : ZarnErr_NotSupported;
      };
      pair.failed_mark_stops = false;
      pair.master_up_clean_in_view = true;
      pair.say = SayMirrorPair;
      CheckNeedsResyncPair(pair);
    } catch (const std::exception& e) {
      ZLOG_WARN(LogTopic::General, "Failed to check mirror needs-resync master_osd_id={} err={}", m, e.what());
    }
  }
  for (const auto& [osd, peer] : others) {
    (void)peer;
    try {
      if (!Mapped(flagHooks, osd)) {
        ZLOG_WARN(LogTopic::General, "Failed to find osd id in osd mapper slave_osd_id={}", osd);
        continue;
      }
      OsdLockGuard lock(flagHooks, osd);
      if (!lock.locked()) {
        ZLOG_INFO(LogTopic::General, "Failed to lock osd slave_osd_id={}", osd);
        continue;
      }
      (void)CheckAndResetMirrorNeedsResync(osd);  // logged
    } catch (const std::exception& e) {
      ZLOG_WARN(LogTopic::General, "Failed to check mirror needs-resync slave_osd_id={} err={}", osd, e.what());
    }
  }
}

// ---- erasure-coded --------------------------------------------------------

int OsdStore::GetECNeedsResyncStateUnlocked(uint16_t osd, uint16_t peer) {
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::General, "Invalid osd={}", osd);
    return 0;
  }
  if (!it->second->ecResyncStatFile) return 0;
  const std::string text = it->second->ecResyncStatFile->cached();
  std::map<std::string, std::string> states;
  serde::FromBuf(text.data(), static_cast<int>(text.size()), states);
  auto s = states.find(std::to_string(peer));
  return s == states.end() ? 0 : static_cast<int>(StringTk::StrToUInt(s->second));
}

bool OsdStore::SetECNeedsResyncStateUnlocked(uint16_t osd, uint16_t peer, int state) {
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end() || !it->second->ecResyncStatFile) {
    ZLOG_WARN(LogTopic::General, "Invalid osd ID. osd_id={}", osd);
    return false;
  }
  PreallocatedTextFile& file = *it->second->ecResyncStatFile;
  std::map<std::string, std::string> states;
  serde::FromBuf(file.cached().data(), static_cast<int>(file.cached().size()), states);
  states[std::to_string(peer)] = std::to_string(state);
  try {
    if (file.write(PrintStates(states))) {
      ++it->second->ecFlagWrites[peer];
    } else {
      ZLOG_WARN(LogTopic::General, "Failed to write ec needs-resync state local_osd={} peer_osd={} state={}", osd,
                peer, state);
      return false;
    }
  } catch (const std::exception& e) {
    // Too many peers for the reserved area: this osd's mark fails, the
    // request and the daemon go on.
    ZLOG_WARN(LogTopic::General, "Failed to write ec needs-resync state local_osd={} peer_osd={} state={} err={}",
              osd, peer, state, e.what());
    return false;
  }
  ZLOG_DBG(LogTopic::Ec, "Set needs resync local_osd={} peer_osd={} new_resync_state={}", osd, peer, state);
  return true;
}

bool OsdStore::SetECNeedsResyncComm(uint16_t osd, uint16_t peer) {
  std::shared_ptr<OsdData> d;
  int state = 0;
  uint64_t writes = 0;
  {
    std::shared_lock lk(storeLock);
    state = GetECNeedsResyncStateUnlocked(osd, peer);
    if ((state & kMarkUnacked) == 0) return true;
    d = osdDataMap.find(osd)->second;  // found by the read above
    writes = EcFlagWrites(*d, peer);
  }
  bool isMaster = false;
  (void)EcPeers(flagHooks, osd, &isMaster);  // only isMaster
  if (!isMaster) {
    ZLOG_INFO(LogTopic::General,
              "Osd isn't master. Will not set peer osd need-resync.local_osd_id={}, peer_osd_id={}", osd, peer);
    return true;
  }
  const bool dirty = (state & kMarkNeedsResync) != 0;
  FlagSend r = flagHooks.announce_to_mgr ? flagHooks.announce_to_mgr(peer, dirty) : FlagSend{};
  if (r.kind == FlagSend::kNoTarget) {
    ZLOG_WARN(LogTopic::General,
              "Failed to reference master mgr when trying to set need-resync state for node. local_osd_id={} "
              "peer_osd_id={}",
              osd, peer);
    return false;
  }
  if (r.kind == FlagSend::kSendFailed) {
    ZLOG_WARN(
        LogTopic::General,
        "Failed to reach mgr node when trying to set need-resync state for node. local_osd_id={} peer_osd_id={}",
        osd, peer);
    return false;
  }
  if (r.result != 0) {
    ZLOG_WARN(LogTopic::General,
              "Mgr node didn't accept osd states. local_osd_id={} peer_osd_id={}, need_resync={}", osd, peer,
              Bool(dirty));
    return false;
  }
  ZLOG_INFO(LogTopic::General, "Mgr node accept osd states. local_osd_id={} mirror_osd_id={}, state={}", osd,
            peer, dirty ? "dirty" : "clean");
  {
    std::unique_lock lk(storeLock);
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end() || it->second != d) {
      ZLOG_WARN(LogTopic::General, "Invalid osd ID. osd_id={}", osd);
      return false;
    }
    const int now = GetECNeedsResyncStateUnlocked(osd, peer);
    switch (Judge(writes, EcFlagWrites(*d, peer), state, now)) {
      case Acceptance::kApply:
        if (!SetECNeedsResyncStateUnlocked(osd, peer, state & ~kMarkUnacked)) return false;
        break;
      case Acceptance::kDone: break;
      case Acceptance::kStale:
        ZLOG_INFO(LogTopic::General,
                  "Ec needs-resync state changed while the mgr answered. local_osd_id={} peer_osd_id={} "
                  "announced={} now={}",
                  osd, peer, state, now);
        return false;
    }
  }
  if (dirty)
    ZLOG_INFO(LogTopic::General, "Marked slave ec osd need-resync. master_osd_id={} peer_osd_id={}", osd, peer);
  return true;
}

bool OsdStore::SetECNeedsResync(uint16_t osd, uint16_t peer) {
  {
    std::shared_lock lk(storeLock);
    int state = GetECNeedsResyncStateUnlocked(osd, peer);
    if (state == kMarkNeedsResync) return true;
    if (state == kMarkPending) return false;
  }
  {
    std::unique_lock lk(storeLock);
    int state = GetECNeedsResyncStateUnlocked(osd, peer);
    if (state == kMarkNeedsResync) return true;
    if (state == kMarkPending) return false;
    if (!SetECNeedsResyncStateUnlocked(osd, peer, kMarkPending)) {
      ZLOG_WARN(LogTopic::General, "Failed to set ec needs resync local_osd_id={} peer_osd_id={}", osd, peer);
      return false;
    }
  }
  ZLOG_INFO(LogTopic::Ec, "Give a hint about who trigger resync");
  DumpStack();
  ZLOG_INFO(LogTopic::Ec, "Will set ec need-resync. osd_id={} peer_osd_id={}", osd, peer);
  if (!SetECNeedsResyncComm(osd, peer)) {
    ZLOG_WARN(LogTopic::General, "Failed to reach mgr for ec state update, local_osd_id={} peer_osd_id={}", osd,
              peer);
    return false;
  }
  if (TryToInformSlaveOsdNeedsResync(osd, peer, true)) return true;
  // Once the mgr holds the mark (2) the member learns of it from the mgr:
  // a member that is stopped (the usual reason for the mark), refuses the
  // notice or is local must not fail it, or the first write after a member
  // stopped would fail once.
  std::shared_lock lk(storeLock);
  return GetECNeedsResyncStateUnlocked(osd, peer) == kMarkNeedsResync;
}

bool OsdStore::SetECNeedsResync(uint16_t osd, uint16_t peer, bool needsResync) {
  {
    std::shared_lock lk(storeLock);
    if (needsResync && GetECNeedsResyncStateUnlocked(osd, peer) == kMarkNeedsResync) return true;
  }
  const int next = needsResync ? kMarkPending : kMarkUnacked;
  {
    std::unique_lock lk(storeLock);
    if (needsResync && GetECNeedsResyncStateUnlocked(osd, peer) == kMarkNeedsResync) return true;
    if (!SetECNeedsResyncStateUnlocked(osd, peer, next)) {
      ZLOG_WARN(LogTopic::General, "Failed to set ec needs resync local_osd_id={} peer_osd_id={} need_resync={}",
                osd, peer, Bool(needsResync));
      return false;
    }
  }
  ZLOG_INFO(LogTopic::Ec, "Will set ec osd need-resync flag. local_osd_id={} peer_osd_id={} need_resync={}", osd,
            peer, Bool(needsResync));
  if (!SetECNeedsResyncComm(osd, peer)) {
    ZLOG_WARN(LogTopic::General,
              "Failed to reach mgr for state update. Will retry. local_osd_id={} peer_osd_id={} need_resync={}",
              osd, peer, Bool(needsResync));
    return false;
  }
  if (!needsResync || TryToInformSlaveOsdNeedsResync(osd, peer, true)) return true;
  // As for a mark: the mgr's acceptance is what holds.
  std::shared_lock lk(storeLock);
  return GetECNeedsResyncStateUnlocked(osd, peer) == kMarkNeedsResync;
}

bool OsdStore::RmECNeedsResyncUnackedFlag(uint16_t osd, uint16_t peer) {
  std::unique_lock lk(storeLock);
  if (GetECNeedsResyncStateUnlocked(osd, peer) != kMarkPending) {
    ZLOG_INFO(LogTopic::General, "No need to remove needsresync unacked local_osd={} peer_osd={}", osd, peer);
    return false;
  }
  if (!SetECNeedsResyncStateUnlocked(osd, peer, kMarkNeedsResync)) return false;
  ZLOG_INFO(LogTopic::General, "Removed needsresync unacked local_osd={} peer_osd={}", osd, peer);
  return true;
}

uint16_t OsdStore::UpdateECConnErrToMirror(uint16_t osd, uint16_t peer, bool isErr) {
  std::unique_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  if (it == osdDataMap.end()) {
    ZLOG_WARN(LogTopic::General, "Invalid osd={}", osd);
    return 0;
  }
  auto& counts = it->second->ecConnErrCounts;
  if (isErr) return ++counts[peer];
  // A good send resets a counted peer; it never creates an entry.
  auto c = counts.find(peer);
  if (c != counts.end()) c->second = 0;
  return 0;
}

void OsdStore::ResetECMasterOsdRpcErr(const std::list<uint16_t>& osds) {
  std::unique_lock lk(storeLock);
  for (uint16_t osd : osds) {
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end()) {
      ZLOG_WARN(LogTopic::General, "Invalid osd={}", osd);
      continue;
    }
    ZLOG_DBG(LogTopic::General, "Reset rpc err master osd_id={}", osd);
    it->second->ecConnErrCounts.clear();
  }
}

bool OsdStore::CheckAndResetECNeedsResync(uint16_t osd, uint16_t peer) {
  {
    std::shared_lock lk(storeLock);
    if (GetECNeedsResyncStateUnlocked(osd, peer) == 0) return true;
  }
  ZLOG_DBG(LogTopic::Ec, "Reset needs resync local_osd={} peer_osd={}", osd, peer);
  std::unique_lock lk(storeLock);
  return SetECNeedsResyncStateUnlocked(osd, peer, 0);
}

void OsdStore::CheckECNeedsResync() {
  // The local osds with EC peers, each role in osd order.
  std::map<uint16_t, std::vector<uint16_t>> masters, members;
  {
    std::shared_lock lk(storeLock);
    for (uint16_t osd : localOsdIDs) {
      bool isMaster = false;
      std::vector<uint16_t> peers = EcPeers(flagHooks, osd, &isMaster);
      if (isMaster) {
        masters[osd] = std::move(peers);
      } else if (!peers.empty()) {
        members[osd] = std::move(peers);
      }
    }
  }
  // A master announces its marks and starts the resync of a peer that is up
  // and dirty, holding its osd lock for one peer at a time.
  for (const auto& [m, peers] : masters) {
    if (!Mapped(flagHooks, m)) {
      ZLOG_WARN(LogTopic::General, "Failed to find master_osd={}", m);
      continue;
    }
    for (uint16_t p : peers) {
      try {
        if (!Mapped(flagHooks, p)) {
          ZLOG_WARN(LogTopic::General, "Failed to find slave_osd={}", p);
          continue;
        }
        OsdLockGuard lock(flagHooks, m);
        if (!lock.locked()) {
          ZLOG_INFO(LogTopic::General, "Failed to lock master_osd={}", m);
          continue;
        }
        const uint16_t master = m, peer = p;
        NeedsResyncPair pair;
        pair.master = m;
        pair.peer = p;
        // An osd gone meanwhile reads as no mark; the own-state step then
        // finds it gone.
        pair.read_mark = [this, master, peer]() -> std::optional<int> {
          return GetECNeedsResyncStateUnlocked(master, peer);
        };
        pair.write_mark = [this, master, peer](int value) {
          return SetECNeedsResyncStateUnlocked(master, peer, value);
        };
        pair.mark_peer = [this, master, peer] { return SetECNeedsResync(master, peer, true); };
        pair.remove_unacked = [this, master, peer] { (void)RmECNeedsResyncUnackedFlag(master, peer); };  // logged
        pair.start = [this, master, peer] {
          return flagHooks.start_ec_resync ? flagHooks.start_ec_resync(master, peer) : ZarnErr_NotSupported;
        };
        pair.failed_mark_stops = true;
        pair.master_up_clean_in_view = false;
        pair.say = SayEcPair;
        CheckNeedsResyncPair(pair);
      } catch (const std::exception& e) {
        ZLOG_WARN(LogTopic::General, "Failed to check ec needs-resync master_osd={} slave_osd={} err={}", m, p,
                  e.what());
      }
    }
  }
  // A member only resets its marks, without telling the mgr.
  for (const auto& [l, peers] : members) {
    if (!Mapped(flagHooks, l)) {
      ZLOG_WARN(LogTopic::General, "Failed to find slave_osd={}", l);
      continue;
    }
    for (uint16_t p : peers) {
      try {
        if (!Mapped(flagHooks, p)) {
          ZLOG_WARN(LogTopic::General, "Failed to find peer_osd={}", p);
          continue;
        }
        OsdLockGuard lock(flagHooks, l);
        if (!lock.locked()) {
          ZLOG_INFO(LogTopic::General, "Failed to lock slave_osd={}", l);
          continue;
        }
        (void)CheckAndResetECNeedsResync(l, p);  // logged
      } catch (const std::exception& e) {
        ZLOG_WARN(LogTopic::General, "Failed to check ec needs-resync local_osd={} peer_osd={} err={}", l, p,
                  e.what());
      }
    }
  }
}
