// The capacity report's wire form and its once-only pools refresh, the
// master confirmation question, and the lifting of switch flags.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/sync/capacity_msgs.h"
#include "cluster/sync/capacity_report.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/fake_mgr_requester.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "nodes/switch_oss_master_job.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace {

std::string Payload(const NetMessage& m) {
  std::vector<char> buf(1 << 16);
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  return std::string(buf.data(), enc.length());
}

OsdInfo Info(uint16_t id, std::string path, int64_t total, int32_t state) {
  OsdInfo i;
  i.osdID = id;
  i.path = std::move(path);
  i.totalSize = total;
  i.freeSize = total / 2;
  i.inodesTotal = 1000;
  i.inodesFree = 999;
  i.state = state;
  return i;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The path field takes its length, the bytes, a NUL and padding to a
// multiple of 4 of its own size; the state goes out as one byte.
TEST(SetOsdInfoMsg, RecordSizesFollowThePathAndRoundTrip) {
  const struct {
    std::string path;
    size_t field;  // bytes of the path's string field
  } cases[] = {{"", 8}, {"abc", 8}, {"abcd", 12}, {"/data/osd1", 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::list<OsdInfo> infos{Info(7, c.path, -1, 0x103)};
    SetOsdInfoMsg m(SetOsdInfoMsg::kSenderOss, &infos);
    std::string p = Payload(m);
    EXPECT_EQ(p.size(), 8 + 2 + c.field + 32 + 1);
    EXPECT_EQ(static_cast<uint8_t>(p.back()), 0x03);
    SetOsdInfoMsg d;
    ASSERT_TRUE(d.DecodePayload(p.data(), p.size()));
    EXPECT_EQ(d.senderKind, 2u);
    ASSERT_EQ(d.infos().size(), 1u);
    EXPECT_EQ(d.infos().front().path, c.path);
    EXPECT_EQ(d.infos().front().totalSize, -1);
    EXPECT_EQ(d.infos().front().inodesFree, 999);
    EXPECT_EQ(d.infos().front().state, 3);
  }
  std::list<OsdInfo> none;
  SetOsdInfoMsg empty(SetOsdInfoMsg::kSenderOss, &none);
  EXPECT_EQ(Payload(empty), std::string("\x02\0\0\0\0\0\0\0", 8));
}

// Every cut inside a record fails; so does a count that the bytes cannot
// hold (no list of that size is made).
TEST(SetOsdInfoMsg, ShortPayloadsAndOversizedCountsDoNotDecode) {
  std::list<OsdInfo> infos{Info(1, "/a", 100, 0), Info(2, "/bb", 200, 1)};
  SetOsdInfoMsg m(SetOsdInfoMsg::kSenderOss, &infos);
  const std::string p = Payload(m);
  for (size_t cut = 0; cut < p.size(); ++cut) {
    SetOsdInfoMsg d;
    EXPECT_FALSE(d.DecodePayload(p.data(), cut)) << cut;
  }
  std::string big = p;
  big[4] = '\xff';
  big[5] = '\xff';
  big[6] = '\xff';
  SetOsdInfoMsg d;
  EXPECT_FALSE(d.DecodePayload(big.data(), big.size()));
}

TEST(GetRealMirrorGroupsMsg, EncodesItsListsWithoutAckIdOrPadding) {
  std::list<uint16_t> osds{5, 9};
  std::list<uint16_t> manual;
  GetRealMirrorGroupsMsg m(GetRealMirrorGroupsMsg::kSenderOss, &osds, false, &manual);
  const std::string p = Payload(m);
  ASSERT_EQ(p.size(), 25u);
  EXPECT_EQ(p, std::string("\x02\0\0\0"
                           "\x0c\0\0\0\x02\0\0\0\x05\0\x09\0"
                           "\0"
                           "\x08\0\0\0\0\0\0\0",
                           25));
  std::list<uint16_t> man{9};
  GetRealMirrorGroupsMsg e(GetRealMirrorGroupsMsg::kSenderOss, &osds, true, &man);
  const std::string q = Payload(e);
  GetRealMirrorGroupsMsg d;
  ASSERT_TRUE(d.DecodePayload(q.data(), q.size()));
  EXPECT_EQ(d.osdIds.get(), osds);
  EXPECT_TRUE(d.ec);
  EXPECT_EQ(d.manualOsdIds.get(), man);
  for (size_t cut = 0; cut < q.size(); ++cut) {
    GetRealMirrorGroupsMsg s;
    EXPECT_FALSE(s.DecodePayload(q.data(), cut)) << cut;
  }
}

// The report's outcome against the mgr's answers, one row per run of
// reports: the pools refresh follows the first accepted report only; a
// failed send is warned about once per run of failures.
TEST(CapacityReport, OnePoolsRefreshAfterTheFirstAcceptedReport) {
  const struct {
    const char* what;
    std::vector<int> answers;  // -1: no answer
    size_t refreshes;
    size_t push_warnings;
    size_t refused_warnings;
  } cases[] = {
      {"accepted twice", {0, 0}, 1, 0, 0},
      {"refused, then accepted", {24, 0, 0}, 1, 0, 1},
      {"refused only", {24, 24}, 0, 0, 2},
      {"two failures, then accepted", {-1, -1, 0}, 1, 1, 0},
      {"failure, accepted, failure", {-1, 0, -1}, 1, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    FakeMgrRequester mgr;
    size_t next = 0;
    std::vector<size_t> sent_counts;
    mgr.On<SetOsdInfoRespMsg>([&](const NetMessage& req) -> std::unique_ptr<SetOsdInfoRespMsg> {
      const auto& r = dynamic_cast<const SetOsdInfoMsg&>(req);
      sent_counts.push_back(r.infos().size());
      int a = c.answers[next++];
      if (a < 0) return nullptr;
      return std::make_unique<SetOsdInfoRespMsg>(a);
    });
    size_t refreshes = 0;
    CapacityReport::Env env;
    env.osd_infos = [] { return std::list<OsdInfo>{Info(1, "/a", 10, 0), Info(2, "", -1, 2)}; };
    env.send_pools_refresh = [&] {
      ++refreshes;
      return MgrCall::Ok;
    };
    CapacityReport report(env);
    for (size_t i = 0; i < c.answers.size(); ++i) report.publishOsdCapacities(mgr);
    EXPECT_EQ(refreshes, c.refreshes);
    EXPECT_EQ(sent_counts, std::vector<size_t>(c.answers.size(), 2u));
    EXPECT_EQ(Count(log.Text(), "Failed to push osd free space info to mgr"), c.push_warnings) << log.Text();
    EXPECT_EQ(Count(log.Text(), "Mgr can't accept osd free space info msg"), c.refused_warnings);
  }
}

TEST(CapacityReport, NoMgrSendsNothingAndAnUnackedRefreshIsLogged) {
  LogCapture log;
  FakeMgrRequester mgr;
  mgr.present = false;
  size_t refreshes = 0;
  CapacityReport::Env env;
  env.send_pools_refresh = [&] {
    ++refreshes;
    return MgrCall::Failed;
  };
  CapacityReport report(env);
  report.publishOsdCapacities(mgr);
  EXPECT_TRUE(mgr.requests.empty());
  EXPECT_TRUE(log.Contains("Failed to reference master mgr"));
  mgr.present = true;
  mgr.On<SetOsdInfoRespMsg>([](const NetMessage&) { return std::make_unique<SetOsdInfoRespMsg>(0); });
  report.publishOsdCapacities(mgr);
  report.publishOsdCapacities(mgr);
  // Asked once even though the mgr never acknowledged it.
  EXPECT_EQ(refreshes, 1u);
  EXPECT_TRUE(log.Contains("Mgr node can't accept refresh request")) << log.Text();
}

// The flags that the mgr confirms go at once; the others stay until their
// block request is more than 30 s old; with no mgr only that limit applies.
TEST(MasterSwitchChecks, ConfirmedOrOldBlocksAreLifted) {
  ManualClock clock;
  SwitchOssMasterJob job(std::list<uint16_t>{1, 2, 3}, NODETYPE_Oss, clock);
  {
    std::lock_guard<std::mutex> lk(job.mutex());
    job.SetBlockFlagLocked(2, true);
  }
  FakeMgrRequester mgr;
  std::vector<std::list<uint16_t>> manual_seen;
  mgr.On<GetRealMirrorGroupsRespMsg>([&](const NetMessage& req) {
    const auto& r = dynamic_cast<const GetRealMirrorGroupsMsg&>(req);
    manual_seen.push_back(r.manualOsdIds.get());
    auto a = std::make_unique<GetRealMirrorGroupsRespMsg>();
    a->groupIds.own = {1};
    return a;
  });
  std::map<uint16_t, bool> cleared;
  auto clear = [&](uint16_t osd, bool ec) { cleared[osd] = ec; };

  std::list<uint16_t> none;
  CoreSync::CheckAndClearSwitchInProgress(&mgr, &job, clear, none, false);
  EXPECT_TRUE(mgr.requests.empty());

  std::list<uint16_t> osds{1, 2, 3};
  CoreSync::CheckAndClearSwitchInProgress(&mgr, &job, clear, osds, true);
  EXPECT_EQ(cleared, (std::map<uint16_t, bool>{{1, true}}));
  ASSERT_EQ(manual_seen.size(), 1u);
  EXPECT_EQ(manual_seen[0], std::list<uint16_t>{2});

  clock.Advance(std::chrono::milliseconds(30000));
  cleared.clear();
  CoreSync::CheckAndClearSwitchInProgress(&mgr, &job, clear, osds, false);
  EXPECT_EQ(cleared, (std::map<uint16_t, bool>{{1, false}}));

  // An osd without entry gets one now: it keeps its flag 30 s more.
  clock.Advance(std::chrono::milliseconds(1));
  mgr.present = false;
  cleared.clear();
  std::list<uint16_t> later{2, 3, 8};
  CoreSync::CheckAndClearSwitchInProgress(&mgr, &job, clear, later, false);
  EXPECT_EQ(cleared, (std::map<uint16_t, bool>{{2, false}, {3, false}}));
}

}  // namespace
