// The new-osd check over a real osd store: a group peer that does not answer
// (it is starting too, or refuses a node it does not know yet) is asked
// again in the background, with growing pauses on the store's clock, until
// it answers, and the osd is then marked as a first answer would have
// marked it. The peer's answers are scripted per exchange.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "storage/osd/new_osd_questions.h"
#include "storage/osd/osd_store.h"
#include "support/log_capture.h"
#include "support/scratch_osd_store.h"

namespace {

constexpr uint16_t kOsd = 1;
constexpr uint16_t kOther = 2;
constexpr int kFirstWait = 1234;
constexpr int kLaterWait = 4321;
constexpr uint32_t C = OsdConsistencyState_Clean, D = OsdConsistencyState_Dirty;

using Answer = std::pair<PeerExchange, int64_t>;

struct Peer {
  bool ec = false;
  // The answers in order; past the end the peer does not answer.
  std::deque<Answer> asks;
  // Past the end the override is taken.
  std::deque<PeerExchange> overrides;
  std::vector<int> ask_waits, override_waits;
  std::vector<uint16_t> asked;
  int params = 0;
  // Runs inside each question, while the exchange is under way.
  std::function<void()> during_ask;
  // Runs whenever the store asks what kind of osd it is.
  std::function<void()> during_kind;
};

class NewOsdCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Peer* p = &peer_;
    uint64_t* now = &now_;
    OsdStoreHooks h;
    h.is_ec_osd = [p](uint16_t) {
      if (p->during_kind) p->during_kind();
      return p->ec;
    };
    auto ask = [p](uint16_t osd, int wait, int64_t* last_ping) {
      p->ask_waits.push_back(wait);
      p->asked.push_back(osd);
      if (p->during_ask) p->during_ask();
      if (p->asks.empty()) return PeerExchange::kAgain;
      const Answer a = p->asks.front();
      p->asks.pop_front();
      if (a.first == PeerExchange::kDone) *last_ping = a.second;
      return a.first;
    };
    auto override = [p](uint16_t, int64_t value, int wait) {
      EXPECT_EQ(value, 0);
      p->override_waits.push_back(wait);
      if (p->overrides.empty()) return PeerExchange::kDone;
      const PeerExchange e = p->overrides.front();
      p->overrides.pop_front();
      return e;
    };
    h.check_mirror_ping_peer = ask;
    h.check_ec_ping_peer = ask;
    h.override_mirror_last_ping = override;
    h.override_ec_last_ping_time = override;
    h.write_ec_resyncing_params = [p](uint16_t, uint16_t peer, bool full, int64_t start) {
      EXPECT_EQ(peer, 0);
      EXPECT_TRUE(full);
      EXPECT_EQ(start, 0);
      ++p->params;
      return true;
    };
    scratch_.open({kOsd, kOther}, std::move(h), [now](OsdStoreSettings& s) {
      s.peer_ask_wait_ms = kFirstWait;
      s.peer_retry_wait_ms = kLaterWait;
      s.now_ms = [now] { return *now; };
    });
    ASSERT_FALSE(HasFailure());
    store_ = scratch_.get();
  }

  uint32_t State(uint16_t osd) {
    auto d = store_->GetOsdData(osd);
    std::shared_lock lk(store_->storeLock);
    return d->consistencyState;
  }
  // Retry passes with the clock moved past the longest pause before each,
  // until nothing is open (at most `passes`).
  void RetryUntilSettled(int passes = 20) {
    for (int i = 0; i < passes && store_->RetryNewOsdChecks() != 0; ++i) now_ += NewOsdQuestions::kMostPauseMs;
    now_ += NewOsdQuestions::kMostPauseMs;
    (void)store_->RetryNewOsdChecks();
  }

  ScratchOsdStore scratch_{2, ScratchOsdStore::Unopened{}};
  Peer peer_;
  uint64_t now_ = 1000000;
  OsdStore* store_ = nullptr;  // scratch_'s
};

TEST_F(NewOsdCheckTest, AnUnansweredExchangeIsAskedAgainUntilThePeerAnswers) {
  const PeerExchange kAgain = PeerExchange::kAgain, kDone = PeerExchange::kDone, kNoPeer = PeerExchange::kNoPeer;
  struct Case {
    const char* name;
    bool ec;
    std::deque<Answer> asks;
    std::deque<PeerExchange> overrides;
    uint32_t want_state;
    size_t want_asks, want_overrides;
    int want_params;
  } cases[] = {
      {"mirror, answered at the third question", false, {{kAgain, 0}, {kAgain, 0}, {kDone, 5}}, {}, D, 3, 1, 0},
      {"mirror, the override refused twice", false, {{kDone, 5}}, {kAgain, kAgain, kDone}, D, 1, 3, 0},
      {"mirror, no time once answered", false, {{kAgain, 0}, {kDone, 0}}, {}, C, 2, 0, 0},
      {"ec, refused until the master knows it", true, {{kAgain, 0}, {kAgain, 0}, {kDone, 7}}, {}, D, 3, 1, 1},
      // The parameters are written once, before the first override.
      {"ec, the override after a refusal", true, {{kDone, 7}}, {kAgain, kDone}, D, 1, 2, 1},
      {"nobody to ask", false, {{kNoPeer, 0}}, {}, C, 1, 0, 0},
      {"the group gone before the override", false, {{kAgain, 0}, {kDone, 5}}, {kNoPeer}, D, 2, 1, 0},
  };
  const std::string path = scratch_.path(kOsd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->SetOsdConsistencyState(kOsd, OsdConsistencyState_Clean));
    peer_ = Peer{};
    peer_.ec = c.ec;
    peer_.asks = c.asks;
    peer_.overrides = c.overrides;
    LogCapture log;
    (void)store_->CheckAndSetNewOsdResync(kOsd, path);
    RetryUntilSettled();
    EXPECT_FALSE(store_->NewOsdCheckOpen(kOsd));
    EXPECT_EQ(State(kOsd), c.want_state);
    EXPECT_EQ(peer_.ask_waits.size(), c.want_asks);
    EXPECT_EQ(peer_.override_waits.size(), c.want_overrides);
    EXPECT_EQ(peer_.params, c.want_params);
    // The first attempt waits the first wait, every later one the later.
    ASSERT_FALSE(peer_.ask_waits.empty());
    EXPECT_EQ(peer_.ask_waits.front(), kFirstWait);
    for (size_t i = 1; i < peer_.ask_waits.size(); ++i) EXPECT_EQ(peer_.ask_waits[i], kLaterWait) << i;
    if (c.want_asks > 1) {
      EXPECT_TRUE(log.Contains("Will ask the group peer again. osd_id=1, step=ask, in=1000ms"));
    }
    EXPECT_EQ(log.Contains("Set osd to need-resync successfully. osd_id=1"), !c.ec && c.want_state == D);
    EXPECT_EQ(log.Contains("Set EC osd to need-resync successfully. ec_osd_id=1"), c.ec && c.want_state == D);
    // The mark holds against the next decision, whenever it came.
    EXPECT_EQ(store_->GetOsdData(kOsd)->stateChangedMark.exchange(false), c.want_state == D);
  }
}

// The check is open from its first step, while the osd's own records are
// still being read: a resync start notice coming then must not find the
// osd settled. An exchange that throws leaves the check open as a failed
// one does, and the peer is asked again; an osd with records of its own
// ends its check at once.
TEST_F(NewOsdCheckTest, TheCheckIsOpenFromItsStartAndThroughAThrowingExchange) {
  bool kind_asked = false, open_at_start = false;
  peer_.during_kind = [&] {
    if (!std::exchange(kind_asked, true)) open_at_start = store_->NewOsdCheckOpen(kOsd);
  };
  peer_.during_ask = [&] {
    if (peer_.asked.size() == 1) throw std::runtime_error("connection reset by the peer");
  };
  peer_.asks = {{PeerExchange::kDone, 5}};
  EXPECT_THROW((void)store_->CheckAndSetNewOsdResync(kOsd, scratch_.path(kOsd)), std::runtime_error);
  EXPECT_TRUE(kind_asked);
  EXPECT_TRUE(open_at_start);
  EXPECT_TRUE(store_->NewOsdCheckOpen(kOsd));
  RetryUntilSettled();
  EXPECT_FALSE(store_->NewOsdCheckOpen(kOsd));
  EXPECT_EQ(peer_.asked.size(), 2u);
  EXPECT_EQ(State(kOsd), D);

  std::ofstream(scratch_.path(kOther) + "/lastpingpeer") << "5";
  peer_ = Peer{};
  EXPECT_TRUE(store_->CheckAndSetNewOsdResync(kOther, scratch_.path(kOther)));
  EXPECT_FALSE(store_->NewOsdCheckOpen(kOther));
  EXPECT_TRUE(peer_.asked.empty());
}

TEST_F(NewOsdCheckTest, RetriesComeAfterGrowingPausesAndEndAtTheStop) {
  struct Pause {
    uint32_t failures;
    uint64_t ms;
  } pauses[] = {{1, 1000}, {2, 2000}, {3, 4000}, {5, 16000}, {6, 30000}, {40, 30000}};
  for (const Pause& p : pauses) EXPECT_EQ(NewOsdQuestions::PauseAfter(p.failures), p.ms) << p.failures;

  (void)store_->CheckAndSetNewOsdResync(kOsd, scratch_.path(kOsd));
  ASSERT_EQ(peer_.asked.size(), 1u);
  for (uint64_t pause : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
    SCOPED_TRACE(pause);
    const size_t asked = peer_.asked.size();
    now_ += pause - 1;
    EXPECT_EQ(store_->RetryNewOsdChecks(), 1u);
    EXPECT_EQ(peer_.asked.size(), asked) << "asked before its pause ran out";
    now_ += 1;
    EXPECT_EQ(store_->RetryNewOsdChecks(), 1u);
    EXPECT_EQ(peer_.asked.size(), asked + 1);
  }
  // A pass told to stop asks nobody and leaves the check open as it was.
  now_ += NewOsdQuestions::kMostPauseMs;
  const size_t asked = peer_.asked.size();
  EXPECT_EQ(store_->RetryNewOsdChecks([] { return true; }), 1u);
  EXPECT_EQ(peer_.asked.size(), asked);
  EXPECT_EQ(store_->RetryNewOsdChecks(), 1u);
  EXPECT_EQ(peer_.asked.size(), asked + 1);
}

TEST_F(NewOsdCheckTest, OpenChecksEndWithTheOsdOrANewCheck) {
  // Asked only in the background: the first question comes with the first
  // pass a pause later.
  (void)store_->CheckAndSetNewOsdResync(kOsd, scratch_.path(kOsd), 0);
  (void)store_->CheckAndSetNewOsdResync(kOther, scratch_.path(kOther));
  EXPECT_EQ(peer_.asked, (std::vector<uint16_t>{kOther}));
  EXPECT_TRUE(store_->NewOsdCheckOpen(kOsd));
  now_ += NewOsdQuestions::kFirstPauseMs;
  EXPECT_EQ(store_->RetryNewOsdChecks(), 2u);
  EXPECT_EQ(peer_.asked, (std::vector<uint16_t>{kOther, kOsd, kOther}));
  EXPECT_EQ(peer_.ask_waits.back(), kLaterWait);

  // A down osd is checked anew when it comes back; a new check of an osd
  // that has its records now asks nobody.
  ZarnErr err = ZarnErr_OK;
  ASSERT_TRUE(store_->AddDownOsdMap(kOsd, err));
  std::ofstream(scratch_.path(kOther) + "/lastpingpeer") << "5";
  (void)store_->CheckAndSetNewOsdResync(kOther, scratch_.path(kOther));
  LogCapture log;
  now_ += NewOsdQuestions::kMostPauseMs;
  EXPECT_EQ(store_->RetryNewOsdChecks(), 0u);
  EXPECT_EQ(peer_.asked.size(), 3u);
  EXPECT_TRUE(log.Contains("Dropped the open new osd check of an osd out of service. osd_id=1"));
  EXPECT_EQ(State(kOsd), C);
  EXPECT_EQ(State(kOther), C);
}

// While the check is open, its attempts included, the osd writes no
// last-ping record of its own and the consistency query shows a warning
// state in place of its clean one: a peer writes its record of an osd it sees clean,
// and a later answer would then be a record of this start rather than of
// an earlier contact. Once settled, both are as before.
TEST_F(NewOsdCheckTest, AnOpenCheckHoldsTheRecordsOfThisStart) {
  const auto W = OsdConsistencyState_Warning, Cl = OsdConsistencyState_Clean;
  const std::vector<uint16_t> both{kOsd, kOther};
  const std::string mirror_record = scratch_.path(kOsd) + "/lastpingpeer";
  const std::string ec_record = scratch_.path(kOsd) + "/eclastping/lastping_7";
  std::vector<std::vector<OsdConsistencyState>> seen_during;
  peer_.during_ask = [&] { seen_during.push_back(store_->PeerConsistencyStates(both)); };
  peer_.asks = {{PeerExchange::kAgain, 0}, {PeerExchange::kAgain, 0}, {PeerExchange::kDone, 0}};
  (void)store_->CheckAndSetNewOsdResync(kOsd, scratch_.path(kOsd));
  ASSERT_TRUE(store_->NewOsdCheckOpen(kOsd));
  EXPECT_EQ(store_->PeerConsistencyStates(both), (std::vector<OsdConsistencyState>{W, Cl}));
  // The osd's own state stays as it was.
  EXPECT_EQ(store_->getOsdConsistencyStates(both), (std::vector<OsdConsistencyState>{Cl, Cl}));
  store_->WriteLastPingPeerTime(kOsd);
  store_->WriteECLastPingPeerTime(kOsd, 7);
  EXPECT_FALSE(std::filesystem::exists(mirror_record));
  EXPECT_FALSE(std::filesystem::exists(ec_record));
  // Each retry's exchange is under way with the osd still shown unsettled.
  RetryUntilSettled();
  ASSERT_EQ(seen_during.size(), 3u);
  for (const auto& states : seen_during) EXPECT_EQ(states, (std::vector<OsdConsistencyState>{W, Cl}));
  EXPECT_FALSE(store_->NewOsdCheckOpen(kOsd));
  EXPECT_EQ(store_->PeerConsistencyStates(both), (std::vector<OsdConsistencyState>{Cl, Cl}));
  store_->WriteLastPingPeerTime(kOsd);
  store_->WriteECLastPingPeerTime(kOsd, 7);
  EXPECT_TRUE(std::filesystem::exists(mirror_record));
  EXPECT_TRUE(std::filesystem::exists(ec_record));
}

// Records that appear while the question is open (the partner's override:
// the partner marked itself, so this osd is the pair's source) settle the
// check: it ends without asking and leaves the osd as it is.
TEST_F(NewOsdCheckTest, ARetryThatFindsRecordsEndsUnasked) {
  struct Case {
    const char* name;
    bool ec;
    const char* file;
  } cases[] = {
      {"mirror, the partner's override", false, "lastpingpeer.override"},
      {"mirror, a record", false, "lastpingpeer"},
      {"ec, a record", true, "eclastping/lastping_7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch_.path(kOsd);
    std::filesystem::remove(path + "/lastpingpeer");
    std::filesystem::remove(path + "/lastpingpeer.override");
    std::filesystem::remove_all(path + "/eclastping");
    std::filesystem::create_directories(path + "/eclastping");
    peer_ = Peer{};
    peer_.ec = c.ec;
    (void)store_->CheckAndSetNewOsdResync(kOsd, path);
    ASSERT_EQ(peer_.asked.size(), 1u);
    ASSERT_TRUE(store_->NewOsdCheckOpen(kOsd));
    std::ofstream(path + "/" + c.file) << "0";
    LogCapture log;
    RetryUntilSettled();
    EXPECT_EQ(peer_.asked.size(), 1u);
    EXPECT_FALSE(store_->NewOsdCheckOpen(kOsd));
    EXPECT_EQ(State(kOsd), C);
    EXPECT_TRUE(log.Contains("The new osd check ended: the osd has last-ping records now. osd_id=1"));
  }
}

}  // namespace
