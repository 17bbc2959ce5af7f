// The erasure-coded master's resyncing-parameter request on a real osd
// directory: its decoder, what each request leaves in ".ecresyncing" and the
// osd's state, and the refusal of a sender that does not serve the master.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/map_fixture.h"
#include "common/process_registry.h"
#include "common/zarn_err.h"
#include "net/message/catalogue/ec_resync_params_msgs.h"
#include "net/message/net_message_factory.h"
#include "net/message/response_sink.h"
#include "resync/ec/ec_resync_params_msg_ex.h"
#include "storage/osd/osd_store.h"
#include "support/capture_sink.h"
#include "support/log_capture.h"
#include "support/scratch_osd_store.h"

namespace {

std::string Payload(uint16_t osd, uint16_t master, uint8_t cleanup, uint8_t full, int64_t ts) {
  std::string p;
  p.append(reinterpret_cast<const char*>(&osd), 2);
  p.append(reinterpret_cast<const char*>(&master), 2);
  p.push_back(static_cast<char>(cleanup));
  p.push_back(static_cast<char>(full));
  p.append(reinterpret_cast<const char*>(&ts), 8);
  return p;
}

class ECResyncParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.store = store_;
    env_.from_master_node = [this](const NetMessage::RespCtx&, uint16_t master) {
      asked_master_ = master;
      return allowed_;
    };
    env_.remove_record = [this](uint16_t osd) { store_->RemoveECResyncingParamsFile(osd); };
    env_.mark_dirty = [this](uint16_t osd) { dirty_.insert(osd); };
    RegisterECResyncParamsHandler(factory_);
  }
  void TearDown() override { ProcessRegistry::Get().ec_resync_params = nullptr; }

  // Sends one request through the factory's handler; the answer's result.
  int32_t Send(const std::string& payload) {
    std::unique_ptr<NetMessage> msg(factory_.CreateMessage(OpCodes::kOsdECResyncParamsSetting));
    EXPECT_TRUE(msg->DecodePayload(payload.data(), payload.size()));
    const Captured run = ProcessCaptured(*msg, 4096);
    EXPECT_EQ(run.sent.size(), 1u);
    if (run.sent.empty()) return -1;
    int32_t result = 0;
    std::memcpy(&result, run.sent[0].data() + run.sent[0].size() - 4, 4);
    return result;
  }
  bool Record(uint16_t* peer, bool* full, int64_t* ts) {
    bool found = false;
    EXPECT_EQ(store_->ReadECResyncingParams(1, found, *peer, *full, *ts), 0);
    return found;
  }

  ScratchOsdStore osds_{1, {1}};
  OsdStore* const store_ = osds_.get();
  ECResyncParamsEnv env_;
  NetMessageFactory factory_;
  bool allowed_ = true;
  uint16_t asked_master_ = 0;
  std::set<uint16_t> dirty_;
};

TEST_F(ECResyncParamsTest, Decoder) {
  OsdECResyncParamsSettingMsg m;
  const std::string p = Payload(3, 9, 1, 1, -7);
  EXPECT_FALSE(m.DecodePayload(p.data(), 13));
  ASSERT_TRUE(m.DecodePayload(p.data(), p.size()));
  EXPECT_EQ(m.osd, 3);
  EXPECT_EQ(m.master_osd, 9);
  EXPECT_EQ(m.is_cleanup, 1);
  EXPECT_EQ(m.is_fullresync, 1);
  EXPECT_EQ(m.resync_start_ts, -7);
}

TEST_F(ECResyncParamsTest, SetAndClear) {
  ProcessRegistry::Get().ec_resync_params = &env_;
  uint16_t peer = 0;
  bool full = false;
  int64_t ts = 0;

  EXPECT_EQ(Send(Payload(1, 9, 0, 1, 1234)), ZarnErr_OK);
  EXPECT_EQ(asked_master_, 9);
  ASSERT_TRUE(Record(&peer, &full, &ts));
  EXPECT_EQ(std::make_tuple(peer, full, ts), std::make_tuple(9, true, int64_t{1234}));
  EXPECT_EQ(dirty_, std::set<uint16_t>{1});

  // A clear ignores the other fields; clearing what is gone is no error.
  dirty_.clear();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Send(Payload(1, 9, 1, 1, 55)), ZarnErr_OK);
    EXPECT_FALSE(Record(&peer, &full, &ts));
    EXPECT_EQ(dirty_, std::set<uint16_t>{1});
  }

  // An osd this node does not hold cannot be written: IoError, no state change.
  dirty_.clear();
  LogCapture log;
  EXPECT_EQ(Send(Payload(4, 9, 0, 0, 0)), ZarnErr_IoError);
  EXPECT_TRUE(dirty_.empty());
  EXPECT_TRUE(log.Contains("Failed to set resync params osd=4 peer_osd=9 is_cleanup=false"));
}

TEST_F(ECResyncParamsTest, SenderNotServingTheMasterIsRefused) {
  uint16_t peer = 0;
  bool full = false;
  int64_t ts = 0;
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed);
    ProcessRegistry::Get().ec_resync_params = installed ? &env_ : nullptr;
    allowed_ = false;
    LogCapture log;
    EXPECT_EQ(Send(Payload(1, 9, 0, 1, 0)), ZarnErr_PermissionDenied);
    EXPECT_FALSE(Record(&peer, &full, &ts));
    EXPECT_TRUE(dirty_.empty());
    EXPECT_TRUE(log.Contains("Refused set-resync-param msg from a node that does not serve master_osd=9"));
  }
  // The node of osd 9 that names 9 while the group's master is another osd:
  // refused the same.
  ProcessRegistry::Get().ec_resync_params = &env_;
  allowed_ = true;
  env_.group_master = [](uint16_t) -> uint16_t { return 5; };
  LogCapture log;
  EXPECT_EQ(Send(Payload(1, 9, 0, 1, 0)), ZarnErr_PermissionDenied);
  EXPECT_FALSE(Record(&peer, &full, &ts));
  EXPECT_TRUE(dirty_.empty());
  env_.group_master = [](uint16_t) -> uint16_t { return 9; };
  EXPECT_EQ(Send(Payload(1, 9, 0, 1, 0)), ZarnErr_OK);
}

// The live environment over the real store and an EC map: osd 1 is a member
// of group 7 whose master is osd 9. With no oss gate no sender serves any
// master; the record and the dirty mark land in the store itself.
TEST_F(ECResyncParamsTest, LiveEnvironmentOverTheStoreAndTheMap) {
  MappedOsds osds;
  ECMapper ec(&osds.osd_map, {});
  ASSERT_EQ(ec.MapECGroup(7, 2, 1, 9, {9, 1, 2}, false, nullptr), ZarnErr_OK);
  std::shared_ptr<ECResyncParamsEnv> live = MakeLiveECResyncParamsEnv(*store_, ec, nullptr);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->store, store_);
  EXPECT_EQ(live->group_master(1), 9);
  EXPECT_EQ(live->group_master(3), 0);
  EXPECT_FALSE(live->from_master_node(NetMessage::RespCtx{}, 9));

  ProcessRegistry::Get().ec_resync_params = live.get();
  live->from_master_node = [](const NetMessage::RespCtx&, uint16_t) { return true; };
  uint16_t peer = 0;
  bool full = false;
  int64_t ts = 0;
  ASSERT_TRUE(store_->SetOsdConsistencyState(1, OsdConsistencyState_Clean));
  EXPECT_EQ(Send(Payload(1, 9, 0, 0, 77)), ZarnErr_OK);
  ASSERT_TRUE(Record(&peer, &full, &ts));
  EXPECT_EQ(std::make_tuple(peer, full, ts), std::make_tuple(9, false, int64_t{77}));
  uint32_t state = OsdConsistencyState_Clean;
  ASSERT_TRUE(store_->ConsistencyStateOf(1, &state));
  EXPECT_EQ(state, static_cast<uint32_t>(OsdConsistencyState_Dirty));

  EXPECT_EQ(Send(Payload(1, 9, 1, 0, 0)), ZarnErr_OK);
  EXPECT_FALSE(Record(&peer, &full, &ts));
  // A request naming another master than the group's is refused.
  EXPECT_EQ(Send(Payload(1, 2, 0, 0, 0)), ZarnErr_PermissionDenied);
  EXPECT_FALSE(Record(&peer, &full, &ts));
}

}  // namespace
