// The EC resync handlers of the receiving host (2201, 2207, 2209, 9101)
// through the factory, over a real osd directory: their decoders, what
// each leaves on the osd, the answers' encodings and the refusals of paths
// that leave the tree and of senders that may not ask.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/local_fs.h"
#include "common/process_registry.h"
#include "net/message/catalogue/ec_resync_msgs.h"
#include "net/message/net_message_factory.h"
#include "net/message/net_message_header.h"
#include "net/message/response_sink.h"
#include "net/server/msg_buf.h"
#include "resync/ec/ec_peer_env.h"
#include "resync/mirror/mirror_peer_env.h"
#include "support/capture_sink.h"
#include "support/test_dir.h"

namespace {

class ECPeerHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    osd_ = dir_ / "osd3";
    std::filesystem::create_directories(osd_ + "/ec");
    menv_.from_group_master = [this](const NetMessage::RespCtx&, uint16_t, bool ec) {
      return ec && from_master_;
    };
    menv_.from_oss_or_mgr = [this](const NetMessage::RespCtx&) { return from_oss_; };
    menv_.osd_path = [this](uint16_t osd, std::string* p) {
      if (osd != 3) return false;
      *p = osd_;
      return true;
    };
    menv_.increase_epoch = [this](uint16_t) { return ++epochs_ > 0; };
    menv_.close_session_files = [this](uint16_t, uint32_t) { ++closes_; };
    menv_.detect_fs = [](const std::string&) { return 0; };
    menv_.new_osd_check_open = [this](uint16_t) { return check_open_; };
    env_.group_master = [](uint16_t) -> uint16_t { return 1; };
    env_.is_ec_osd = [](uint16_t osd) { return osd == 3; };
    env_.ec_fd = [this](uint16_t osd) {
      return osd == 3 ? ::open((osd_ + "/ec").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    };
    env_.read_params = [this](uint16_t, bool* found, uint16_t* master, bool* full, int64_t* ts) {
      *found = stored_;
      *master = 1;
      *full = stored_full_;
      *ts = 777;
      return 0;
    };
    env_.rebuild_kv = [this](uint16_t) {
      ++rebuilds_;
      return ZarnErr_OK;
    };
    env_.set_resync_master = [this](uint16_t, uint16_t m) { recorded_master_ = m; };
    env_.job_stats = [](uint16_t master, uint16_t peer, OssECResyncJobStats* out) {
      if (master != 1 || peer != 3) return false;
      out->status = 2;
      out->synced_files = 9;
      out->is_fullresync = true;
      return true;
    };
    ProcessRegistry::Get().mirror_peer = &menv_;
    ProcessRegistry::Get().ec_peer = &env_;
    RegisterECPeerHandlers(factory_);
    PathInfo pi;
    pi.ownerId = 0;
    pi.parentEntryId = "ecpeer";
    rel_ = StorageTk::GetFileChunkPath(&pi, "0D01");
  }
  void TearDown() override {
    ProcessRegistry::Get().ec_peer = nullptr;
    ProcessRegistry::Get().mirror_peer = nullptr;
  }

  // The request through the factory's handler; the answer's payload.
  std::string Send(const NetMessage& req) {
    const std::vector<char> wire = MsgBuf::CreateMsgBuf(req);
    std::unique_ptr<NetMessage> msg(factory_.CreateMessage(req.opcode()));
    EXPECT_TRUE(
        msg->DecodePayload(wire.data() + NetMessageHeader::kLength, wire.size() - NetMessageHeader::kLength));
    const Captured run = ProcessCaptured(*msg, 8192);
    EXPECT_TRUE(run.processed);
    EXPECT_EQ(run.sent.size(), 1u);
    if (run.sent.empty()) return "";
    last_len_ = run.sent[0].size();
    return run.sent[0].substr(NetMessageHeader::kLength);
  }
  template <class Resp>
  std::unique_ptr<Resp> Answer(const NetMessage& req) {
    const std::string p = Send(req);
    auto r = std::make_unique<Resp>();
    EXPECT_TRUE(r->DecodePayload(p.data(), p.size()));
    return r;
  }
  int32_t IntAnswer(const NetMessage& req) {
    const std::string p = Send(req);
    int32_t v = -1;
    if (p.size() >= 4) std::memcpy(&v, p.data() + p.size() - 4, 4);
    return v;
  }
  std::unique_ptr<ECSetChunkFileXAttrMsg> SetReq(const std::string& path) {
    auto m = std::make_unique<ECSetChunkFileXAttrMsg>();
    m->osd_id = 3;
    m->xattr_flags = 1;
    m->path = path;
    m->eof = -5;
    m->block_size = 4096;
    m->start_index = 0xFFFFFFFFu;
    return m;
  }
  std::unique_ptr<ECGetChunkFileXAttrMsg> GetReq(const std::string& path, uint64_t flags = 7) {
    auto m = std::make_unique<ECGetChunkFileXAttrMsg>();
    m->osd_id = 3;
    m->flags = flags;
    m->path = path;
    return m;
  }

  TestDir dir_;
  std::string osd_, rel_;
  MirrorPeerEnv menv_;
  ECPeerEnv env_;
  NetMessageFactory factory_;
  bool from_master_ = true, from_oss_ = true, stored_ = false, stored_full_ = false, check_open_ = false;
  int epochs_ = 0, closes_ = 0, rebuilds_ = 0;
  uint16_t recorded_master_ = 0;
  size_t last_len_ = 0;
};

TEST_F(ECPeerHandlers, ShortPayloadsDoNotDecode) {
  const std::pair<uint16_t, size_t> cases[] = {
      {OpCodes::kGetOssECResyncStats, 2}, {OpCodes::kOsdECResyncStarted, 4}, {OpCodes::kECSetChunkFileXAttr, 20}};
  const std::string zeros(64, '\0');
  for (auto [op, len] : cases) {
    std::unique_ptr<NetMessage> m(factory_.CreateMessage(op));
    EXPECT_FALSE(m->DecodePayload(zeros.data(), len)) << op;
  }
}

TEST_F(ECPeerHandlers, AttributesWrittenAndReadBack) {
  // 2209 makes the directories (0755) and the file, and stores all three.
  EXPECT_EQ(IntAnswer(*SetReq(rel_)), ZarnErr_OK);
  const std::string full = osd_ + "/ec/" + rel_;
  struct stat st;
  ASSERT_EQ(::stat(std::filesystem::path(full).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // 2207 answers decimal texts in key order; the start index unsigned.
  auto r = Answer<ECGetChunkFileXAttrRespMsg>(*GetReq(rel_));
  EXPECT_EQ(r->result, 0);
  const std::map<std::string, std::string> want = {
      {"user.zarn.blocksize", "4096"}, {"user.zarn.eof", "-5"}, {"user.zarn.startindex", "4294967295"}};
  EXPECT_EQ(r->xattrs, want);
  // One flag, one key; a missing file or flags 0: an empty map, result 0.
  r = Answer<ECGetChunkFileXAttrRespMsg>(*GetReq(rel_, 4));
  EXPECT_EQ(r->xattrs.size(), 1u);
  r = Answer<ECGetChunkFileXAttrRespMsg>(*GetReq(rel_.substr(0, rel_.size() - 1) + "9"));
  EXPECT_EQ(r->result, 0);
  EXPECT_TRUE(r->xattrs.empty());
  r = Answer<ECGetChunkFileXAttrRespMsg>(*GetReq(rel_, 0));
  EXPECT_TRUE(r->xattrs.empty());
  // An osd this host does not hold: UnknownOsd, even with flags 0.
  auto other = GetReq(rel_, 0);
  other->osd_id = 4;
  EXPECT_EQ(Answer<ECGetChunkFileXAttrRespMsg>(*other)->result, ZarnErr_UnknownOsd);
}

TEST_F(ECPeerHandlers, PathsOutsideTheTreeAndUnentitledSendersChangeNothing) {
  std::filesystem::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside/victim") << "x";
  const std::string escapes[] = {"../../../outside/victim", "/abs/a/b/c/d", "a/../../b/c/d/e", ""};
  for (const std::string& p : escapes) {
    SCOPED_TRACE(p);
    EXPECT_EQ(IntAnswer(*SetReq(p)), ZarnErr_InvalidArgument);
    EXPECT_EQ(Answer<ECGetChunkFileXAttrRespMsg>(*GetReq(p))->result, ZarnErr_InvalidArgument);
  }
  int64_t eof = 0;
  EXPECT_LT(::getxattr((dir_ / "outside/victim").c_str(), "user.zarn.eof", &eof, sizeof(eof)), 0);

  from_master_ = false;
  EXPECT_EQ(IntAnswer(*SetReq(rel_)), ZarnErr_PermissionDenied);
  EXPECT_FALSE(std::filesystem::exists(osd_ + "/ec/" + rel_));
  from_oss_ = false;
  EXPECT_EQ(Answer<ECGetChunkFileXAttrRespMsg>(*GetReq(rel_))->result, ZarnErr_PermissionDenied);
  // 2201 from a sender that is no oss or mgr: the record of no job.
  auto s = Answer<GetOssECResyncStatsRespMsg>(GetOssECResyncStatsMsg(1, 3));
  EXPECT_EQ(s->stats.status, 0);
}

TEST_F(ECPeerHandlers, StartNoticeRebuildsForAFullRunAndRecordsTheMaster) {
  struct Case {
    const char* name;
    bool from_master;
    uint16_t master_osd;
    uint8_t full;
    bool stored, stored_full;
    int32_t result;
    int rebuilds;
    bool recorded;
    bool check_open = false;
  };
  const Case cases[] = {
      {"a full run from the master", true, 1, 1, false, false, 0, 1, true},
      {"incremental, an interrupted full run stored", true, 1, 0, true, true, 0, 1, true},
      {"incremental, nothing stored", true, 1, 0, false, false, 0, 0, true},
      {"a node that is not the master's", false, 1, 1, false, false, ZarnErr_PermissionDenied, 0, false},
      {"the master's node naming another master", true, 2, 1, false, false, ZarnErr_PermissionDenied, 0, false},
      // Before the osd knows whether it is rebuilt in full: the master tries
      // again, and nothing of the osd changes meanwhile.
      {"the new osd check open", true, 1, 1, true, true, ZarnErr_TryAgain, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    from_master_ = c.from_master;
    check_open_ = c.check_open;
    stored_ = c.stored;
    stored_full_ = c.stored_full;
    rebuilds_ = 0;
    recorded_master_ = 0;
    OsdECResyncStartedMsg req;
    req.osd_id = 3;
    req.master_osd = c.master_osd;
    req.full = c.full;
    auto r = Answer<OsdECResyncStartedRespMsg>(req);
    EXPECT_EQ(r->result, c.result);
    EXPECT_EQ(rebuilds_, c.rebuilds);
    EXPECT_EQ(recorded_master_ != 0, c.recorded);
    EXPECT_EQ(r->has_interrupted_resync, c.result == 0 && c.stored ? 1 : 0);
    if (r->has_interrupted_resync) {
      EXPECT_EQ(r->peer_osd_id, 1);
      EXPECT_EQ(r->is_fullresync, 1);
      EXPECT_EQ(r->resync_start_ts, 777);
    }
  }
}

TEST_F(ECPeerHandlers, StatisticsOfAPair) {
  auto s = Answer<GetOssECResyncStatsRespMsg>(GetOssECResyncStatsMsg(1, 3));
  EXPECT_EQ(last_len_, 133u);
  EXPECT_EQ(s->stats.status, 2);
  EXPECT_EQ(s->stats.synced_files, 9u);
  EXPECT_TRUE(s->stats.is_fullresync);
  s = Answer<GetOssECResyncStatsRespMsg>(GetOssECResyncStatsMsg(3, 1));
  EXPECT_EQ(last_len_, 133u);
  EXPECT_EQ(s->stats.status, 0);
  EXPECT_EQ(s->stats.synced_files, 0u);
}

}  // namespace
