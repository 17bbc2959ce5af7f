// The tiering commands as the daemon serves them, over a real osd store in a
// temporary directory, a real erasure-coded map and the osd state store: the
// clean check's refusals in the order the handler meets them (with its log
// line), and the S3 refresh notice that only a mgr may give.
#include "tiering/tiering_cmd_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/map_fixture.h"
#include "common/process_registry.h"
#include "net/message/net_message_factory.h"
#include "net/message/request_msgs.h"
#include "storage/osd/osd_store.h"
#include "support/capture_sink.h"
#include "support/log_capture.h"
#include "support/scratch_osd_store.h"
#include "tiering/local_chunk_cache.h"
#include "tiering/tiering_check_clean_msgs.h"

namespace {

class TieringCmdHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Group 7 is mastered by local osd 1, group 9 by osd 5 elsewhere.
    ASSERT_EQ(ec_.MapECGroup(7, 2, 1, 1, {1, 2, 3}, false, nullptr), ZarnErr_OK);
    ASSERT_EQ(ec_.MapECGroup(9, 2, 1, 5, {5, 6, 4}, false, nullptr), ZarnErr_OK);
    UpClean(true);
    tiering::RegisterTieringCmdHandlers(factory_);
    env_.osds = scratch_.get();
    env_.ec_map = &ec_;
    env_.osd_states = &osds_.states;
    env_.chunks = &cache_;
    buf_.resize(1 << 16);
  }
  void TearDown() override { ProcessRegistry::Withdraw(ProcessRegistry::Get().tiering_cmds, &env_); }

  void UpClean(bool clean) {
    ASSERT_TRUE(osds_.states.SyncStatesFromLists({1}, {0}, {static_cast<uint8_t>(clean ? 0 : 1)}, false));
  }

  // Runs the request through the factory's class for its opcode.
  void Run(const NetMessage& req) {
    std::vector<char> wire(req.MeasureMessage());
    Encoder enc = req.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
    ASSERT_FALSE(enc.Failed());
    std::unique_ptr<NetMessage> in(factory_.CreateMessage(wire.data(), enc.length()));
    ASSERT_NE(in, nullptr);
    NetMessage::RespCtx rc;
    rc.sock = &sink_;
    rc.send_buf = buf_.data();
    rc.send_buf_size = static_cast<uint32_t>(buf_.size());
    EXPECT_TRUE(in->Process(rc));
  }

  // The clean check's answer (result, clean) to `req`.
  std::pair<int32_t, bool> Check(const TieringCheckCleanMsg& req) {
    sink_.sent.clear();
    Run(req);
    EXPECT_EQ(sink_.sent.size(), 1u);
    if (sink_.sent.empty()) return {-1, false};
    std::unique_ptr<NetMessage> out(factory_.CreateMessage(sink_.sent[0].data(), sink_.sent[0].size()));
    auto* resp = dynamic_cast<TieringCheckCleanRespMsg*>(out.get());
    EXPECT_NE(resp, nullptr);
    return resp != nullptr ? std::make_pair(resp->result, resp->clean) : std::make_pair(-1, false);
  }

  ScratchOsdStore scratch_{1, {1}};
  MappedOsds osds_;
  ECMapper ec_{&osds_.osd_map, {}};
  tiering::LocalChunkCache cache_{tiering::TieringEnv{}};
  tiering::TieringCmdEnv env_;
  NetMessageFactory factory_;
  CaptureSink sink_;
  std::vector<char> buf_;
};

TEST_F(TieringCmdHandlersTest, CleanCheckRefusals) {
  TieringCheckCleanMsg req;
  req.group = 7;
  req.eid = "0001A2B3";
  req.path_info = PathInfo{0, "root"};
  req.buckets.default_bucket_id = 5;

  LogCapture log(LogWarn);
  EXPECT_EQ(Check(req), std::make_pair(static_cast<int32_t>(ZarnErr_InvalidArgument), false)) << "no env";
  EXPECT_TRUE(log.Contains("PreCheck failed. local_osd_id=0"));
  ProcessRegistry::Get().tiering_cmds.store(&env_);

  struct Case {
    const char* what;
    uint16_t group;
    const char* eid;
    uint32_t bucket;
    bool clean;
    int32_t want;
    const char* line;
  } cases[] = {
      {"unknown group", 8, "0001A2B3", 5, true, ZarnErr_InvalidArgument, "Osd is not local. local_osd_id=0"},
      {"master elsewhere", 9, "0001A2B3", 5, true, ZarnErr_InvalidArgument, "Osd is not local. local_osd_id=5"},
      {"master dirty", 7, "0001A2B3", 5, false, ZarnErr_InvalidArgument, "Local is in bad state. local_osd_id=1"},
      {"bad chunk id", 7, "a/b", 5, true, ZarnErr_InvalidArgument,
       "Refused tiering check of an invalid chunk id. eid=a/b local_osd_id=1"},
      {"no bucket", 7, "0001A2B3", 0, true, 22, "No tiering or bucketlink specified s3key=0001A2B3"},
  };
  for (const Case& c : cases) {
    UpClean(c.clean);
    req.group = c.group;
    req.eid = c.eid;
    req.buckets.default_bucket_id = c.bucket;
    EXPECT_EQ(Check(req), std::make_pair(c.want, false)) << c.what;
    EXPECT_TRUE(log.Contains(c.line)) << c.what;
  }
}

TEST_F(TieringCmdHandlersTest, OnlyAMgrRefreshesTheS3Settings) {
  int refreshes = 0;
  bool from_mgr = false;
  env_.from_mgr = [&from_mgr](const NetMessage::RespCtx&) { return from_mgr; };
  env_.refresh_s3_info = [&refreshes] { ++refreshes; };
  RefreshS3InfoMsg notice;
  LogCapture log(LogWarn);
  Run(notice);  // no env installed
  ProcessRegistry::Get().tiering_cmds.store(&env_);
  Run(notice);
  EXPECT_EQ(refreshes, 0);
  EXPECT_TRUE(log.Contains("Refused RefreshS3InfoMsg from a peer that is no mgr."));
  from_mgr = true;
  Run(notice);
  EXPECT_EQ(refreshes, 1);
}

}  // namespace
