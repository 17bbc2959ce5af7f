// The check of a new or returning osd: an osd without last-ping records of
// its own asks its group peer whether the peer keeps a time for it, and is
// marked for a full resync when it does. The peer may be starting itself
// (both daemons of a pair started together, each asking the other before
// either serves): an exchange without an answer within its short wait is
// left open and tried again in the background until the peer answers, so a
// start never waits on its peer and the mark is never given up.
// A later answer must mean what the first one would have meant: whether the
// peer was in touch with the osd before this start. So while the check is
// open the osd writes no last-ping records of its own and answers no clean
// state to the consistency query (PeerConsistencyStates), which is what
// makes a peer write its record of it; its master's resync start notice
// is refused meanwhile (the resync handlers ask NewOsdCheckOpen), since a
// run from the master's old time would pass for its rebuild; and a check
// whose osd has records again (its partner's override, which settles the
// pair the other way round) ends unasked.
#include <time.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/logger.h"
#include "storage/osd/osd_store.h"

namespace {

bool DirHasEntries(const std::string& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

uint64_t CoarseMonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool HasOwnRecords(const std::string& path, bool ec) {
  if (ec) return DirHasEntries(path + "/eclastping");
  return Exists(path + "/lastpingpeer") || Exists(path + "/lastpingpeer.override");
}

const char* StepName(NewOsdQuestions::Stage stage) {
  return stage == NewOsdQuestions::Stage::kAsk ? "ask" : "override";
}

}  // namespace

uint64_t OsdStore::NowMs() const { return settings.now_ms ? settings.now_ms() : CoarseMonotonicMs(); }

bool OsdStore::CheckAndSetNewOsdResync(uint16_t osd, const std::string& path, int wait_ms) {
  ZLOG_INFO(LogTopic::General, "Check if full resync. osd_id={}, path={}", osd, path);
  // Open from here: a start notice that came while the records are read
  // would otherwise find the osd settled.
  const uint64_t generation = newOsdQuestions.Renew(osd);
  const bool ec = hooks.is_ec_osd && hooks.is_ec_osd(osd);
  if (HasOwnRecords(path, ec)) {
    newOsdQuestions.End(osd, generation);
    return true;
  }
  if (ec)
    ZLOG_INFO(LogTopic::General, "Need run full resync. ec_osd_id={}", osd);
  else
    ZLOG_INFO(LogTopic::General, "Need run full resync. osd_id={}", osd);
  return AdvanceNewOsdCheck(osd, generation, NewOsdQuestions::Stage::kAsk, ec,
                            wait_ms < 0 ? settings.peer_ask_wait_ms : wait_ms, 0);
}

bool OsdStore::AdvanceNewOsdCheck(uint16_t osd, uint64_t generation, NewOsdQuestions::Stage stage, bool ec,
                                  int wait_ms, uint32_t failures) {
  using Stage = NewOsdQuestions::Stage;
  // A newer check of the osd (or its removal) came after this attempt was
  // handed out: the newer one asks for itself.
  if (!newOsdQuestions.Begin(osd, generation)) return true;
  // Open from here until the check settles: a failed attempt is entered
  // for later before the attempt ends.
  struct UnderWay {
    NewOsdQuestions& q;
    uint16_t osd;
    uint64_t generation;
    ~UnderWay() { q.End(osd, generation); }
  } underWay{newOsdQuestions, osd, generation};
  auto later = [&](Stage at) {
    newOsdQuestions.Failed(osd, generation, at, ec, failures, NowMs());
    const uint64_t pause = NewOsdQuestions::PauseAfter(failures + 1);
    if (failures == 0)
      ZLOG_INFO(LogTopic::General, "Will ask the group peer again. osd_id={}, step={}, in={}ms", osd,
                StepName(at), pause);
    else
      ZLOG_DBG(LogTopic::General, "Will ask the group peer again. osd_id={}, step={}, in={}ms, failures={}", osd,
               StepName(at), pause, failures + 1);
  };
  // An exception out of an exchange leaves the check open too, asked again
  // later, as a failed exchange does (the callers only log it).
  Stage at = stage;
  try {
    return AdvanceNewOsdSteps(osd, stage, ec, wait_ms, later, &at);
  } catch (...) {
    later(at);
    throw;
  }
}

bool OsdStore::AdvanceNewOsdSteps(uint16_t osd, NewOsdQuestions::Stage stage, bool ec, int wait_ms,
                                  const std::function<void(NewOsdQuestions::Stage)>& later,
                                  NewOsdQuestions::Stage* at) {
  using Stage = NewOsdQuestions::Stage;
  if (wait_ms <= 0) {
    later(stage);
    return true;
  }
  if (stage == Stage::kAsk) {
    int64_t lastPing = 0;
    const auto& ask = ec ? hooks.check_ec_ping_peer : hooks.check_mirror_ping_peer;
    const PeerExchange end = ask ? ask(osd, wait_ms, &lastPing) : PeerExchange::kNoPeer;
    if (end == PeerExchange::kNoPeer) return true;
    if (end == PeerExchange::kAgain) {
      later(stage);
      return true;
    }
    if (lastPing <= 0) {
      if (ec)
        ZLOG_INFO(LogTopic::States, "Check EC stat. donnot need resync, ec_last_ping_perr={} ec_osd_id={}",
                  lastPing, osd);
      else
        ZLOG_INFO(LogTopic::States, "Mirror osd needs no resync. last_ping_peer={} osd_id={}", lastPing, osd);
      return false;
    }
    if (!SetState(osd, OsdConsistencyState_Dirty, true, true)) {
      if (ec)
        ZLOG_WARN(LogTopic::States, "Faled to set state. EC Osd may needs resync. ec_osd_id={}", osd);
      else
        ZLOG_WARN(LogTopic::States, "Failed to set state. Osd may needs resync. osd_id={}", osd);
      return false;
    }
    if (ec) {
      ZLOG_INFO(LogTopic::States, "Set EC osd to need-resync successfully. ec_osd_id={}", osd);
      if (!hooks.write_ec_resyncing_params || !hooks.write_ec_resyncing_params(osd, 0, true, 0)) {
        ZLOG_WARN(LogTopic::States, "Failed to write resync param file for new osd. ec_osd_id={}", osd);
        return false;
      }
    } else {
      ZLOG_INFO(LogTopic::States, "Set osd to need-resync successfully. osd_id={}", osd);
    }
  }
  // The partner's time goes to 0 so that its next resync of the osd is a
  // full one (a run from the old time is aborted); until it answers, the
  // osd's own mark alone cannot tell it that.
  *at = Stage::kOverride;
  const auto& override = ec ? hooks.override_ec_last_ping_time : hooks.override_mirror_last_ping;
  const PeerExchange end = override ? override(osd, 0, wait_ms) : PeerExchange::kNoPeer;
  if (end == PeerExchange::kDone) return true;
  if (end == PeerExchange::kAgain) later(Stage::kOverride);
  if (ec)
    ZLOG_WARN(LogTopic::General, "Failed to override EC ping perr. ec_osd_id={}", osd);
  else
    ZLOG_WARN(LogTopic::General, "Failed to overwrite mirror ping peer. osd_id={}", osd);
  return false;
}

size_t OsdStore::RetryNewOsdChecks(const std::function<bool()>& stop) {
  const std::vector<NewOsdQuestions::Entry> due = newOsdQuestions.TakeDue(NowMs());
  for (size_t i = 0; i < due.size(); ++i) {
    const NewOsdQuestions::Entry& e = due[i];
    if (stop && stop()) {
      // Left open for a later pass, as they were.
      for (size_t j = i; j < due.size(); ++j) newOsdQuestions.Restore(due[j]);
      break;
    }
    std::string path;
    if (!GetPath(e.osd, &path) || IsOsdInDownMap(e.osd)) {
      // A down osd that comes back is checked anew.
      newOsdQuestions.End(e.osd, e.generation);
      ZLOG_INFO(LogTopic::General, "Dropped the open new osd check of an osd out of service. osd_id={}", e.osd);
      continue;
    }
    if (e.stage == NewOsdQuestions::Stage::kAsk && HasOwnRecords(path, e.ec)) {
      newOsdQuestions.End(e.osd, e.generation);
      ZLOG_INFO(LogTopic::General, "The new osd check ended: the osd has last-ping records now. osd_id={}",
                e.osd);
      continue;
    }
    try {
      (void)AdvanceNewOsdCheck(e.osd, e.generation, e.stage, e.ec, settings.peer_retry_wait_ms,
                               e.failures);  // logged
    } catch (const std::exception& ex) {
      newOsdQuestions.Failed(e.osd, e.generation, e.stage, e.ec, e.failures, NowMs());
      ZLOG_ERR(LogTopic::General, "Failed to check full resync. osd_id={}, err={}", e.osd, ex.what());
    }
  }
  return newOsdQuestions.size();
}
