// The last-ping handlers on a real osd directory: their decoders, the
// answers of the questions, what the overrides write and abort, and the
// refusal of senders that may not ask.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process_registry.h"
#include "common/zarn_err.h"
#include "net/message/catalogue/last_ping_msgs.h"
#include "net/message/net_message_factory.h"
#include "net/message/request_msgs.h"
#include "net/message/response_sink.h"
#include "resync/last_ping/last_ping_msg_ex.h"
#include "storage/osd/osd_store.h"
#include "support/capture_sink.h"
#include "support/log_capture.h"
#include "support/scratch_osd_store.h"

namespace {

template <class T>
void Put(std::string* p, T v) {
  p->append(reinterpret_cast<const char*>(&v), sizeof(v));
}

std::string MirrorOverride(uint16_t osd, int64_t ts, uint8_t restart) {
  std::string p;
  Put(&p, osd);
  Put(&p, ts);
  Put(&p, restart);
  return p;
}

std::string ECOverride(uint16_t local, uint16_t peer, int64_t ts, uint8_t abort) {
  std::string p;
  Put(&p, local);
  Put(&p, peer);
  Put(&p, ts);
  Put(&p, abort);
  return p;
}

TEST(LastPingMsgs, ShortPayloadsDoNotDecode) {
  std::string ec_ask;
  Put(&ec_ask, uint16_t{3});
  Put(&ec_ask, uint16_t{9});
  const std::string mirror = MirrorOverride(3, -5, 1);
  const std::string ec = ECOverride(3, 9, 77, 1);
  ASSERT_EQ(mirror.size(), 11u);
  ASSERT_EQ(ec.size(), 13u);

  ECGetLastPingPeerMsg a;
  EXPECT_FALSE(a.DecodePayload(ec_ask.data(), 3));
  ASSERT_TRUE(a.DecodePayload(ec_ask.data(), ec_ask.size()));
  EXPECT_EQ(std::make_pair(a.local_osd, a.peer_osd), std::make_pair(uint16_t{3}, uint16_t{9}));

  SetLastMirrorCommOverrideMsg m;
  EXPECT_FALSE(m.DecodePayload(mirror.data(), 10));
  ASSERT_TRUE(m.DecodePayload(mirror.data(), mirror.size()));
  EXPECT_EQ(m.osd, 3);
  EXPECT_EQ(m.timestamp, -5);
  EXPECT_EQ(m.restart_resync, 1);

  SetLastECCommOverrideMsg e;
  EXPECT_FALSE(e.DecodePayload(ec.data(), 12));
  ASSERT_TRUE(e.DecodePayload(ec.data(), ec.size()));
  EXPECT_EQ(e.local_osd, 3);
  EXPECT_EQ(e.peer_osd, 9);
  EXPECT_EQ(e.timestamp, 77);
  EXPECT_EQ(e.abort, 1);

  GetLastpingpeerMsg q;
  EXPECT_FALSE(q.DecodePayload(ec_ask.data(), 1));
}

class LastPingHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OsdFlagHooks fh;
    fh.send_ec_resync_params = [this](uint16_t peer, uint16_t master, bool full, int64_t ts, bool cleanup) {
      params_.push_back({peer, master, full, ts, cleanup});
      FlagSend out;
      out.node = 7;
      out.kind = FlagSend::kAnswered;
      out.result = params_fail_ && !cleanup ? ZarnErr_IoError : ZarnErr_OK;
      return out;
    };
    store_->SetFlagHooks(std::move(fh));
    env_.store = store_;
    env_.from_mgr_or_oss = [this](const NetMessage::RespCtx&) { return allowed_; };
    env_.from_mirror_partner = [this](const NetMessage::RespCtx&, uint16_t) { return allowed_; };
    env_.from_ec_member = [this](const NetMessage::RespCtx&, uint16_t) { return allowed_; };
    env_.from_node_of = [this](const NetMessage::RespCtx&, uint16_t) { return from_peer_; };
    env_.abort_mirror_job = [this](uint16_t osd) {
      mirror_aborts_.push_back(osd);
      return true;
    };
    env_.ec_job = [this](uint16_t, uint16_t, bool* running, int64_t* since) {
      *running = job_running_;
      *since = job_since_;
      return job_exists_;
    };
    env_.abort_ec_job = [this](uint16_t, uint16_t) { ++ec_aborts_; };
    env_.peer_node = [this](uint16_t, unsigned feature, bool* has) {
      *has = feature == kNodeFeatureECResyncParams && peer_feature_;
      return peer_node_;
    };
    RegisterLastPingHandlers(factory_);
  }
  void TearDown() override { ProcessRegistry::Get().last_ping = nullptr; }

  // One request through the factory's handler: the answer's payload.
  std::string Send(uint16_t opcode, const std::string& payload) {
    std::unique_ptr<NetMessage> msg(factory_.CreateMessage(opcode));
    EXPECT_TRUE(msg->DecodePayload(payload.data(), payload.size()));
    const Captured run = ProcessCaptured(*msg, 4096);
    EXPECT_TRUE(run.processed);
    EXPECT_EQ(run.sent.size(), 1u);
    return run.sent.empty() ? std::string() : run.sent[0];
  }
  template <class T>
  T Tail(const std::string& answer, size_t back) {
    T v{};
    if (answer.size() >= back) std::memcpy(&v, answer.data() + answer.size() - back, sizeof(T));
    return v;
  }
  int64_t AskMirror(uint16_t osd) {
    std::string p;
    Put(&p, osd);
    return Tail<int64_t>(Send(OpCodes::kGetLastPingPeer, p), 8);
  }
  std::pair<int32_t, int64_t> AskEC(uint16_t local, uint16_t peer) {
    std::string p;
    Put(&p, local);
    Put(&p, peer);
    const std::string a = Send(OpCodes::kECGetLastPingPeer, p);
    return {Tail<int32_t>(a, 12), Tail<int64_t>(a, 8)};
  }
  std::string File(const std::string& name) { return ReadFileText(osd_ + "/" + name); }

  struct Params {
    uint16_t peer, master;
    bool full;
    int64_t ts;
    bool cleanup;
  };

  ScratchOsdStore osds_{1, {1}};
  const std::string osd_ = osds_.path(1);
  OsdStore* const store_ = osds_.get();
  LastPingEnv env_;
  NetMessageFactory factory_;
  bool allowed_ = true;
  std::vector<uint16_t> mirror_aborts_;
  bool job_exists_ = false, job_running_ = false;
  int64_t job_since_ = 0;
  int ec_aborts_ = 0;
  uint32_t peer_node_ = 7;
  bool from_peer_ = false;
  bool peer_feature_ = false;
  bool params_fail_ = false;
  std::vector<Params> params_;
};

TEST_F(LastPingHandlersTest, QuestionsAnswerTheTimeTheOverrideOrDown) {
  ProcessRegistry::Get().last_ping = &env_;
  EXPECT_EQ(AskMirror(1), 0) << "no file yet";
  EXPECT_EQ(AskEC(1, 5), std::make_pair(0, int64_t{0}));
  store_->WriteLastPingPeerTime(1);
  store_->WriteECLastPingPeerTime(1, 5);
  const int64_t written = std::stoll(File("lastpingpeer"));
  EXPECT_GT(written, 1);
  EXPECT_EQ(AskMirror(1), written);
  EXPECT_EQ(AskEC(1, 5), std::make_pair(0, int64_t{std::stoll(File("eclastping/lastping_5"))}));

  // Any override, 0 included, answers 1: the partner holds a time that
  // forces a full resync.
  for (int64_t ts : {int64_t{123}, int64_t{0}}) {
    SCOPED_TRACE(ts);
    ASSERT_EQ(store_->OverrideLastPingPeerTime(1, ts), ZarnErr_OK);
    ASSERT_EQ(store_->OverrideECLastPingPeerTime(1, 5, ts), ZarnErr_OK);
    LogCapture log;
    EXPECT_EQ(AskMirror(1), 1);
    EXPECT_TRUE(log.Contains("last_ping_peer_time=" + std::to_string(ts) + ",mirror_comm_is_override=true"));
    EXPECT_EQ(AskEC(1, 5), std::make_pair(1, int64_t{0}));
  }

  ZarnErr err = ZarnErr_OK;
  ASSERT_TRUE(store_->AddDownOsdMap(1, err));
  LogCapture log;
  EXPECT_EQ(AskMirror(1), -1);
  EXPECT_EQ(AskEC(1, 5), std::make_pair(-1, int64_t{0}));
  EXPECT_TRUE(log.Contains("because it's a down osd to switch. osd_id=1"));
  EXPECT_TRUE(log.Contains("Failed to get last ping peer msg because its down osd=1 peer=5"));
}

TEST_F(LastPingHandlersTest, MirrorOverrideWritesAndAborts) {
  ProcessRegistry::Get().last_ping = &env_;
  store_->WriteLastPingPeerTime(1);
  EXPECT_EQ(Tail<int32_t>(Send(OpCodes::kSetLastMirrorCommOverride, MirrorOverride(1, 0, 1)), 4), ZarnErr_OK);
  EXPECT_EQ(File("lastpingpeer.override"), "0");
  EXPECT_FALSE(std::filesystem::exists(osd_ + "/lastpingpeer"));
  EXPECT_EQ(mirror_aborts_, std::vector<uint16_t>{1});

  // Not local: 15, and the job is still aborted; without restart nothing is.
  EXPECT_EQ(Tail<int32_t>(Send(OpCodes::kSetLastMirrorCommOverride, MirrorOverride(9, 0, 1)), 4),
            ZarnErr_UnknownOsd);
  EXPECT_EQ(mirror_aborts_, (std::vector<uint16_t>{1, 9}));
  EXPECT_EQ(Tail<int32_t>(Send(OpCodes::kSetLastMirrorCommOverride, MirrorOverride(1, 42, 0)), 4), ZarnErr_OK);
  EXPECT_EQ(File("lastpingpeer.override"), "42");
  EXPECT_EQ(mirror_aborts_.size(), 2u);
}

TEST_F(LastPingHandlersTest, ECOverrideCases) {
  ProcessRegistry::Get().last_ping = &env_;
  struct Case {
    const char* name;
    uint32_t node;
    bool exists, running;
    int64_t since, ts;
    bool feature, params_fail;
    uint16_t local;
    bool from_peer;
    int32_t result;
    bool written;
    int aborts;
    size_t params;  // requests sent to the peer's node
  };
  const Case cases[] = {
      {"no peer node", 0, true, true, 0, 0, true, false, 1, false, ZarnErr_UknownNode, false, 0, 0},
      {"running job covers an older time", 7, true, true, 100, 200, false, false, 1, false, ZarnErr_InternalError,
       false, 0, 0},
      {"running job from a later time", 7, true, true, 100, 50, false, false, 1, false, ZarnErr_OK, true, 1, 0},
      {"running job from the same time", 7, true, true, 100, 100, false, false, 1, false, ZarnErr_OK, true, 1, 0},
      {"stopped job", 7, true, false, 100, 200, false, false, 1, false, ZarnErr_OK, true, 1, 0},
      {"no job", 7, false, false, 0, 0, false, false, 1, false, ZarnErr_OK, true, 0, 0},
      {"peer keeps parameters", 7, false, false, 0, 0, true, false, 1, false, ZarnErr_OK, true, 0, 1},
      {"parameters refused", 7, false, false, 0, 0, true, true, 1, false, ZarnErr_InternalError, false, 0, 1},
      {"override fails, parameters cleared", 7, false, false, 0, 0, true, false, 4, false, ZarnErr_UnknownOsd,
       false, 0, 2},
      {"the peer's own request", 7, false, false, 0, 0, true, false, 1, true, ZarnErr_OK, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(osd_ + "/eclastping/lastping_5.override");
    peer_node_ = c.node;
    job_exists_ = c.exists;
    job_running_ = c.running;
    job_since_ = c.since;
    peer_feature_ = c.feature;
    params_fail_ = c.params_fail;
    ec_aborts_ = 0;
    params_.clear();
    from_peer_ = c.from_peer;
    EXPECT_EQ(Tail<int32_t>(Send(OpCodes::kSetLastECCommOverride, ECOverride(c.local, 5, c.ts, 1)), 4), c.result);
    EXPECT_EQ(std::filesystem::exists(osd_ + "/eclastping/lastping_5.override"), c.written);
    if (c.written) {
      EXPECT_EQ(File("eclastping/lastping_5.override"), std::to_string(c.ts));
    }
    EXPECT_EQ(ec_aborts_, c.aborts);
    ASSERT_EQ(params_.size(), c.params);
    if (c.params > 0) {
      EXPECT_EQ(params_[0].peer, 5);
      EXPECT_EQ(params_[0].master, c.local);
      EXPECT_TRUE(params_[0].full);
      EXPECT_FALSE(params_[0].cleanup);
    }
    if (c.params > 1) {
      EXPECT_TRUE(params_[1].cleanup);
    }
  }
}

TEST_F(LastPingHandlersTest, RefusedSendersChangeNothing) {
  allowed_ = false;
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed);
    ProcessRegistry::Get().last_ping = installed ? &env_ : nullptr;
    LogCapture log;
    EXPECT_EQ(Tail<int32_t>(Send(OpCodes::kSetLastMirrorCommOverride, MirrorOverride(1, 0, 1)), 4),
              ZarnErr_PermissionDenied);
    EXPECT_EQ(Tail<int32_t>(Send(OpCodes::kSetLastECCommOverride, ECOverride(1, 5, 0, 1)), 4),
              ZarnErr_PermissionDenied);
    EXPECT_EQ(AskEC(1, 5).first, ZarnErr_PermissionDenied);
    EXPECT_EQ(AskMirror(1), -1);
    EXPECT_TRUE(log.Contains("Refused set last comm time msg from a sender that may not ask it."));
    EXPECT_TRUE(log.Contains("Refused SetLastEcCommTimeMsg from a sender that may not ask it."));
    EXPECT_FALSE(std::filesystem::exists(osd_ + "/lastpingpeer.override"));
    EXPECT_FALSE(std::filesystem::exists(osd_ + "/eclastping/lastping_5.override"));
    EXPECT_TRUE(mirror_aborts_.empty());
    EXPECT_EQ(ec_aborts_, 0);
  }
}

}  // namespace
