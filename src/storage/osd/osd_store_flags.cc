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
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "common/backtrace.h"
#include "common/config/serde.h"
#include "common/logger.h"
#include "common/string_tk.h"
#include "storage/osd/osd_store.h"

namespace {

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
  return (now & 2) == (announced & 2) ? Acceptance::kDone : Acceptance::kStale;
}

}  // namespace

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
  if (value == 2) return true;
  if (value == 3) return false;  // the periodic check repeats the announcement
  {
    std::unique_lock lk(storeLock);
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end()) {
      ZLOG_WARN(LogTopic::General, "Invalid osd={}", osd);
      return false;
    }
    value = CachedFlag(*it->second);
    if (value == 2) return true;
    if (value == 3) return false;
    if (!WriteFlag(osd, *it->second, 3)) return false;
  }
  ZLOG_INFO(LogTopic::Mirroring, "Give a hint about who trigger resync");
  DumpStack();
  ZLOG_INFO(LogTopic::Mirroring, "Will set mirror need-resync osd.master={}", osd);
  if (!setMirrorNeedsResyncComm(osd)) {
    ZLOG_WARN(LogTopic::General, "Failed to reach mgr osd.master={}", osd);
    return false;
  }
  if (TryToInformSlaveOsdNeedsResync(osd, 0, false)) return true;
  // Once the mgr holds the mark (2) the slave learns of it from the mgr's
  // map: a stopped or refusing slave, the usual reason for the mark, must
  // not fail it, or every first write to a stopped slave would fail once.
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  return it != osdDataMap.end() && CachedFlag(*it->second) == 2;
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
  if (needsResync && value == 2) return true;
  const uint8_t next = needsResync ? 3 : 1;
  {
    std::unique_lock lk(storeLock);
    auto it = osdDataMap.find(osd);
    if (it == osdDataMap.end()) {
      ZLOG_WARN(LogTopic::General, "Invalid osd ID. osd_id={}", osd);
      return false;
    }
    if (needsResync && CachedFlag(*it->second) == 2) return true;
    if (!WriteFlag(osd, *it->second, next)) return false;
  }
  ZLOG_INFO(LogTopic::Mirroring, "Will set mirror need-resync flag. osd_id={}, mirror_need_resync={}", osd,
            Bool(needsResync));
  if (!setMirrorNeedsResyncComm(osd)) {
    ZLOG_WARN(LogTopic::General, "Failed to reach mgr for state update. Will retry. mirror_need_resync={}",
              Bool(needsResync));
    return false;
  }
  if (!needsResync || TryToInformSlaveOsdNeedsResync(osd, 0, false)) return true;
  // As for a mark: the mgr's acceptance is what holds.
  std::shared_lock lk(storeLock);
  auto it = osdDataMap.find(osd);
  return it != osdDataMap.end() && CachedFlag(*it->second) == 2;
}

bool OsdStore::setMirrorNeedsResyncComm(uint16_t osd) {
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
  if (!value || (*value & 1) == 0) return true;
  bool isMaster = false;
  uint16_t peer = MirrorPeer(flagHooks, osd, &isMaster);
  if (!isMaster) {
    ZLOG_INFO(LogTopic::General, "Osd={} not master and wont set needresync for peer={}", osd, peer);
    return true;
  }
  const bool dirty = (*value & 2) != 0;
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
        if (!WriteFlag(osd, *d, static_cast<uint8_t>(*value & ~1u))) return false;
        break;
      case Acceptance::kDone: break;
      case Acceptance::kStale:
        ZLOG_INFO(LogTopic::General,
                  "Mirror needs-resync flag changed while the mgr answered. osd_id={} announced={} now={}", osd,
                  *value, CachedFlag(*d));
        return false;
    }
  }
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
  if (CachedFlag(*it->second) == 3) {
    if (!WriteFlag(osd, *it->second, 2)) return false;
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
      uint8_t value = 0;
      {
        std::shared_lock lk(storeLock);
        auto it = osdDataMap.find(m);
        if (it == osdDataMap.end()) {
          ZLOG_DBG(LogTopic::General, "Osd state invalid for osd ID master_osd_id={}", m);
          continue;
        }
        value = CachedFlag(*it->second);
      }
      const bool needs = (value & 2) != 0;
      if (needs) {
        ZLOG_DBG(LogTopic::General, "Resync stat indication found for osd master_osd_id={}", m);
        OsdPeerState slave;  // up and dirty unless the store says otherwise
        slave.reach = 0;
        slave.consistency = OsdConsistencyState_Dirty;
        (void)ClusterState(flagHooks, s, &slave);  // the defaults stand for an unknown osd
        if (slave.consistency == OsdConsistencyState_Clean) {
          (void)setMirrorNeedsResync(m, true);  // logged
          ZLOG_INFO(LogTopic::States, "Set needs-resync state for mirror osd slave_osd_id={}", s);
        } else if (slave.consistency == OsdConsistencyState_Dirty && value == 3) {
          (void)RmMirrorNeedsResyncUnackedFlag(m);  // logged
        }
      }
      uint32_t own = OsdConsistencyState_Clean;
      {
        std::shared_lock lk(storeLock);
        auto it = osdDataMap.find(m);
        if (it == osdDataMap.end()) {
          ZLOG_DBG(LogTopic::General, "Osd state invalid for osd ID master_osd_id={}", m);
          continue;
        }
        own = it->second->consistencyState;
      }
      if (own != OsdConsistencyState_Clean) {
        ZLOG_DBG(LogTopic::General, "Osd state isn't good. Won't check mirror osd state master_osd_id={}", m);
        continue;
      }
      OsdPeerState master;  // a missing record counts as down and clean
      master.reach = 2;
      master.consistency = OsdConsistencyState_Clean;
      (void)ClusterState(flagHooks, m, &master);  // the defaults stand for an unknown osd
      if (master.reach != 0 || master.consistency != OsdConsistencyState_Clean) {
        ZLOG_WARN(LogTopic::General, "Osd={} is {}/{} and won't check mirror osd state", m,
                  ReachName(master.reach), ConsistencyName(master.consistency));
        continue;
      }
      OsdPeerState slave;
      if (!ClusterState(flagHooks, s, &slave)) {
        ZLOG_DBG(LogTopic::General, "Mirror osd state invalid for osd ID slave_osd_id={}", s);
        continue;
      }
      if (!slave.UpDirty()) continue;
      if (!needs) {
        ZLOG_INFO(
            LogTopic::General,
            "States in memory and mirror-need-resync are different. Fetch osd states again master_osd_id={}", m);
        OsdPeerState fresh;
        if (!MgrState(s, &fresh)) {
          ZLOG_WARN(LogTopic::General, "Failed to get osd state slave_osd_id={}", s);
          continue;
        }
        if (!fresh.UpDirty()) {
          ZLOG_WARN(LogTopic::General, "Osd slave_osd_id={} mirror_osd_state={}", s, StateName(fresh));
          continue;
        }
        std::unique_lock lk(storeLock);
        auto it = osdDataMap.find(m);
        // Without the mark on disk a restart would forget the slave: the
        // next check starts over.
        if (it == osdDataMap.end() || !WriteFlag(m, *it->second, 3)) continue;
      }
      ZarnErr err = flagHooks.start_mirror_resync ? flagHooks.start_mirror_resync(m) : ZarnErr_NotSupported;
      if (err == ZarnErr_OK) {
        ZLOG_INFO(LogTopic::General, "Started mirror resync job master_osd_id={}", m);
      } else {
        ZLOG_DBG(LogTopic::General, "Failed to start mirror resync job master_osd_id={}, err={}", m,
                 ZarnErrToStr(err));
      }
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
    if ((state & 1) == 0) return true;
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
  const bool dirty = (state & 2) != 0;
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
        if (!SetECNeedsResyncStateUnlocked(osd, peer, state & ~1)) return false;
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
    if (state == 2) return true;
    if (state == 3) return false;
  }
  {
    std::unique_lock lk(storeLock);
    int state = GetECNeedsResyncStateUnlocked(osd, peer);
    if (state == 2) return true;
    if (state == 3) return false;
    if (!SetECNeedsResyncStateUnlocked(osd, peer, 3)) {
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
  return GetECNeedsResyncStateUnlocked(osd, peer) == 2;
}

bool OsdStore::SetECNeedsResync(uint16_t osd, uint16_t peer, bool needsResync) {
  {
    std::shared_lock lk(storeLock);
    if (needsResync && GetECNeedsResyncStateUnlocked(osd, peer) == 2) return true;
  }
  const int next = needsResync ? 3 : 1;
  {
    std::unique_lock lk(storeLock);
    if (needsResync && GetECNeedsResyncStateUnlocked(osd, peer) == 2) return true;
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
  return GetECNeedsResyncStateUnlocked(osd, peer) == 2;
}

bool OsdStore::RmECNeedsResyncUnackedFlag(uint16_t osd, uint16_t peer) {
  std::unique_lock lk(storeLock);
  if (GetECNeedsResyncStateUnlocked(osd, peer) != 3) {
    ZLOG_INFO(LogTopic::General, "No need to remove needsresync unacked local_osd={} peer_osd={}", osd, peer);
    return false;
  }
  if (!SetECNeedsResyncStateUnlocked(osd, peer, 2)) return false;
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
  // The bits of a peer's mark in ".ecresyncstat" (see the head of this file).
  constexpr int kMarkUnacked = 1;
  constexpr int kMarkNeedsResync = 2;
  // The local osds with EC peers, masters first, each role in osd order.
  std::map<std::pair<bool, uint16_t>, std::vector<uint16_t>> locals;
  {
    std::shared_lock lk(storeLock);
    for (uint16_t osd : localOsdIDs) {
      bool isMaster = false;
      std::vector<uint16_t> peers = EcPeers(flagHooks, osd, &isMaster);
      if (isMaster || !peers.empty()) locals[{!isMaster, osd}] = std::move(peers);
    }
  }
  // A master announces its marks and starts the resync of a peer that is up
  // and dirty; a member only resets its marks.
  auto check_master = [&](uint16_t m, uint16_t p) {
    int state = 0;
    {
      std::shared_lock lk(storeLock);
      state = GetECNeedsResyncStateUnlocked(m, p);
    }
    const bool needs = (state & kMarkNeedsResync) != 0;
    if (needs) {
      ZLOG_INFO(LogTopic::General, "Need resync master_osd={} slave_osd={}", m, p);
      OsdPeerState peer;  // up and dirty unless the store says otherwise
      peer.reach = 0;
      peer.consistency = OsdConsistencyState_Dirty;
      (void)ClusterState(flagHooks, p, &peer);  // the defaults stand for an unknown osd
      if (peer.consistency == OsdConsistencyState_Clean) {
        if (!SetECNeedsResync(m, p, true)) return;
        ZLOG_INFO(LogTopic::States, "Set needs-resync state for slave_osd={}", p);
      } else if (peer.consistency == OsdConsistencyState_Dirty && state == (kMarkNeedsResync | kMarkUnacked)) {
        (void)RmECNeedsResyncUnackedFlag(m, p);  // logged
      }
    }
    uint32_t own = OsdConsistencyState_Clean;
    {
      std::shared_lock lk(storeLock);
      auto it = osdDataMap.find(m);
      if (it == osdDataMap.end()) {
        ZLOG_DBG(LogTopic::General, "Osd state invalid for master_osd={}", m);
        return;
      }
      own = it->second->consistencyState;
    }
    if (own != OsdConsistencyState_Clean) {
      ZLOG_DBG(LogTopic::General, "Osd={} state={} so skip checking slave state", m, ConsistencyName(own));
      return;
    }
    OsdPeerState peer;
    if (!ClusterState(flagHooks, p, &peer)) {
      ZLOG_DBG(LogTopic::General, "EC osd state invalid for slave_osd={}", p);
      return;
    }
    if (!peer.UpDirty()) return;
    if (!needs) {
      ZLOG_INFO(LogTopic::General, "Fetch osd states again master_osd={} slave_osd={}", m, p);
      OsdPeerState fresh;
      if (!MgrState(p, &fresh)) {
        ZLOG_WARN(LogTopic::General, "Failed to find state for osd={}", p);
        return;
      }
      if (!fresh.UpDirty()) {
        ZLOG_WARN(LogTopic::General, "slave_osd={} slave_osd_state={}", p, StateName(fresh));
        return;
      }
      std::unique_lock lk(storeLock);
      if (!SetECNeedsResyncStateUnlocked(m, p, kMarkNeedsResync | kMarkUnacked)) return;
    }
    ZarnErr err = flagHooks.start_ec_resync ? flagHooks.start_ec_resync(m, p) : ZarnErr_NotSupported;
    if (err == ZarnErr_OK) {
      ZLOG_INFO(LogTopic::General, "Started resync job master_osd={} slave_osd={}", m, p);
    } else {
      ZLOG_DBG(LogTopic::General, "Failed to start resync job master_osd={} slave_osd={} err={}", m, p,
               ZarnErrToStr(err));
    }
  };
  for (const auto& [key, peers] : locals) {
    const bool master = !key.first;
    const uint16_t l = key.second;
    if (!Mapped(flagHooks, l)) {
      if (master)
        ZLOG_WARN(LogTopic::General, "Failed to find master_osd={}", l);
      else
        ZLOG_WARN(LogTopic::General, "Failed to find slave_osd={}", l);
      continue;
    }
    for (uint16_t p : peers) {
      try {
        if (!Mapped(flagHooks, p)) {
          if (master)
            ZLOG_WARN(LogTopic::General, "Failed to find slave_osd={}", p);
          else
            ZLOG_WARN(LogTopic::General, "Failed to find peer_osd={}", p);
          continue;
        }
        OsdLockGuard lock(flagHooks, l);
        if (!lock.locked()) {
          if (master)
            ZLOG_INFO(LogTopic::General, "Failed to lock master_osd={}", l);
          else
            ZLOG_INFO(LogTopic::General, "Failed to lock slave_osd={}", l);
          continue;
        }
        if (master)
          check_master(l, p);
        else
          (void)CheckAndResetECNeedsResync(l, p);  // logged
      } catch (const std::exception& e) {
        if (master)
          ZLOG_WARN(LogTopic::General, "Failed to check ec needs-resync master_osd={} slave_osd={} err={}", l, p,
                    e.what());
        else
          ZLOG_WARN(LogTopic::General, "Failed to check ec needs-resync local_osd={} peer_osd={} err={}", l, p,
                    e.what());
      }
    }
  }
}
