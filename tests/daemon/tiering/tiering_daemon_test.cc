// The tiering commands through the real daemon: the mgr's S3 refresh notice
// (acknowledged, a download in the next cycle, refused from an address that
// is no mgr) and the clean check over records seeded with the record codec
// while the daemon was stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/chunk_path.h"
#include "net/message/net_message_header.h"
#include "net/message/resync_msgs.h"
#include "net/sock/standard_socket.h"
#include "storage/kv/kv_test_util.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/log_capture.h"
#include "support/process/child_process.h"
#include "support/test_dir.h"
#include "tiering/meta.h"
#include "tiering/tiering_check_clean_msgs.h"

using namespace std::chrono_literals;

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

// The answer of one clean check: (result, clean), or (-1000, false) when
// none came.
std::pair<int32_t, bool> Check(uint16_t port, const TieringCheckCleanMsg& m) {
  auto s = ConnectLoopback(port);
  if (!s) return {-1000, false};
  SendMessage(*s, m);
  const std::string wire = RecvMessage(*s);
  TieringCheckCleanRespMsg r;
  if (!DecodeAnswer(wire, &r)) return {-1000, false};
  return {r.result, r.clean};
}

TEST(TieringDaemon, RefreshNoticeAndCleanCheck) {
  DaemonEnv env(1);
  TestDir scratch;
  const std::string refresh = scratch / "refresh";
  WriteFile(refresh, "start");
  // Group 7 is mastered by this daemon's osd, group 8 by an osd of another
  // server. Bucket 5 is a bucket of the S3 back-end (no S3 request is made:
  // the check only binds the chunk to it); the store holds no bucket 77.
  auto mgr = env.StartStandIn({"first_osd_id=101", "osd_states=101:0:0,102:0:0",
                               "extra_oss=9:" + std::to_string(FreePort()) + ":102",
                               "ec_groups=7:1:1:101:101/102,8:1:1:102:102/101",
                               "s3_buckets=5/127.0.0.1:1/bucket5", "s3_refresh_file=" + refresh});
  ASSERT_TRUE(mgr);
  const std::vector<std::string> extra = {"log_level=4", "timeout_loop_sleep=1"};
  {
    // A first run creates the osd and its store.
    Child d = env.StartOss(extra);
    ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(30s), 0) << env.Log();
  }
  // Records of three chunks, written as the tiered chunks store them.
  struct Seed {
    const char* eid;
    uint64_t flags;
  };
  const Seed seeds[] = {{"CLEAN-000000000001", 1}, {"DIRTY-000000000002", 2}, {"DIRTY-000000000003", 3}};
  {
    LocalKV kv;
    ConfigureTestKV(kv, env.osd(1) + "/kv");
    ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
    for (const Seed& s : seeds) {
      tiering::details::Meta m;
      m.flags = s.flags;
      m.block_size = 1 << 20;
      ASSERT_EQ(kv.Put(kv::kChunkState, std::string(s.eid) + "_101", m.Pack()), ZarnErr_OK);
    }
  }
  std::filesystem::remove(env.log_path());
  Child d = env.StartOss(extra);
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();

  {
    SCOPED_TRACE("refresh notices");
    struct Case {
      const char* name;
      const char* from;  // "" for the stand-in's own socket
      const char* ack_id;  // "-" for an empty id
      bool accepted;
    };
    const Case cases[] = {
        {"acknowledged", "", "abc", true},
        {"empty ack id", "", "-", true},
        {"not from a mgr", "127.0.0.9", "xyz", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (*c.from) {
        ASSERT_TRUE(env.Control(std::string("s3_refresh_from=") + c.from));
      }
      const size_t downloads = Count(env.MgrLog(), "received opcode=1145");
      const size_t acks = Count(env.MgrLog(), "Ack received ack_id=");
      WriteFile(refresh, c.ack_id);
      const std::string sent =
          std::string("sent RefreshS3Info ack_id=") + (std::strcmp(c.ack_id, "-") ? c.ack_id : "") + " from=";
      ASSERT_TRUE(WaitFor([&] { return env.MgrLog().find(sent) != std::string::npos; }, 10s)) << env.MgrLog();
      if (c.accepted) {
        // One coresync cycle (1 s) later the configuration is downloaded,
        // long before the 90 s interval.
        EXPECT_TRUE(WaitFor([&] { return Count(env.MgrLog(), "received opcode=1145") > downloads; }, 10s))
            << env.MgrLog();
        if (std::strcmp(c.ack_id, "-") != 0) {
          const std::string ack = std::string("Ack received ack_id=") + c.ack_id + " ";
          EXPECT_TRUE(WaitFor([&] { return env.MgrLog().find(ack) != std::string::npos; }, 10s)) << env.MgrLog();
        } else {
          EXPECT_EQ(Count(env.MgrLog(), "Ack received ack_id="), acks) << "an empty id gets no answer";
        }
      } else {
        ASSERT_TRUE(env.WaitLog("Refused RefreshS3InfoMsg from a peer that is no mgr.", 10s)) << env.Log();
        EXPECT_EQ(Count(env.Log(), "Refused RefreshS3InfoMsg"), 1u);
        EXPECT_EQ(env.MgrLog().find("Ack received ack_id=xyz"), std::string::npos) << env.MgrLog();
      }
    }
  }

  {
    SCOPED_TRACE("clean checks");
    struct Case {
      const char* name;
      int32_t op;
      const char* eid;
      uint16_t group;
      uint32_t bucket;
      int32_t result;
      bool clean;
      const char* log;
    };
    const Case cases[] = {
        {"needs upload only", 0, "CLEAN-000000000001", 7, 5, 0, true, nullptr},
        {"dirty", 0, "DIRTY-000000000002", 7, 5, 0, false, nullptr},
        {"dirty and needs upload", 0, "DIRTY-000000000003", 7, 5, 0, false, nullptr},
        {"no record", 0, "NEVER-000000000004", 7, 5, 0, true, nullptr},
        {"another op", 1, "CLEAN-000000000001", 7, 5, 20, false, "Unexpected condition"},
        {"master on another node", 0, "CLEAN-000000000001", 8, 5, 20, false,
         "Osd is not local. local_osd_id=102"},
        {"unknown group", 0, "CLEAN-000000000001", 99, 5, 20, false, "PreCheck failed. local_osd_id=0"},
        {"chunk id with a slash", 0, "../x", 7, 5, 20, false, "Refused tiering check of an invalid chunk id"},
        {"no default bucket", 0, "CLEAN-000000000001", 7, 0, 22, false, nullptr},
        // The binding's error: not a clean chunk of buckets nobody knows.
        {"bucket not in the store", 0, "CLEAN-000000000001", 7, 77, 2, false, "Invalid bcfg bid=77"},
        {"no record, bucket not in the store", 0, "NEVER-000000000004", 7, 77, 2, false, nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TieringCheckCleanMsg m;
      m.op = c.op;
      m.eid = c.eid;
      m.path_info = PathInfo{0x10, "1-5F3C9D21-1"};
      m.mds = 1;
      m.group = c.group;
      m.tiering_id = 3;
      m.buckets.default_bucket_id = c.bucket;
      m.ids = {1, 2};
      auto [result, clean] = Check(env.oss_port(), m);
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(clean, c.clean);
      if (c.log) {
        EXPECT_TRUE(env.WaitLog(c.log, 5s)) << env.Log();
      }
    }
    EXPECT_FALSE(std::filesystem::exists(env.osd(1) + "/x")) << "nothing made for a bad id";
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0) << env.Log();
}

// The bucket ping with its pass shortened: the stand-in's bucket points at a
// port where nothing listens, so each pass records it down (4), and the 2 s
// report carries that state to the mgr.
TEST(TieringDaemon, BucketPingRecordsTheStateTheMgrIsTold) {
  DaemonEnv env(1);
  auto mgr = env.StartStandIn({"s3_bucket_id=5"});
  ASSERT_TRUE(mgr);
  std::vector<std::string> e = env.Env();
  e.push_back("ZARN_TEST_INTERVALS=s3ping=300");
  Child d = env.StartOss({"log_level=4", "timeout_loop_sleep=1"}, e);
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  EXPECT_TRUE(env.WaitLog("All S3 buckets ping test once, bucket_num=1", 20s)) << env.Log();
  EXPECT_TRUE(WaitFor(
      [&] {
        return env.MgrLog().find("s3 bucket states node=") != std::string::npos &&
               env.MgrLog().find("states=5:4") != std::string::npos;
      },
      20s))
      << env.MgrLog();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0) << env.Log();
  EXPECT_TRUE(env.LogHas("S3 bucket ping thread exiting")) << env.Log();
}

// The member's side of a master's block push: pieces of a tiered chunk's
// share (2083 with the tiered flags) land in the ec tree and mark the block
// in the chunk's record; a piece at offset 0 does not cut the file; a share
// with the layout gives it to the record too; a share for an osd of a group
// this daemon does not serve is answered 3 and names the osd.
TEST(TieringDaemon, PushedSharesMarkTheMembersBlocks) {
  DaemonEnv env(1);
  // Osd 102 of node 9 (on loopback, like the test) masters the group; this
  // daemon's osd 101 is its member. Node 9 also holds both osds of group 8.
  const std::string node9 = "9:" + std::to_string(FreePort()) + ":";
  auto mgr = env.StartStandIn({"first_osd_id=101", "osd_states=101:0:0,102:0:0,103:0:0,104:0:0",
                               "extra_oss=" + node9 + "102," + node9 + "103," + node9 + "104",
                               "ec_groups=7:1:1:102:102/101,8:1:1:104:104/103"});
  ASSERT_TRUE(mgr);
  Child d = env.StartOss({"log_level=4"});
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
  const std::string eid = "PUSHED-0000000001";
  const PathInfo where{0x10, "1-5F3C9D21-1"};
  const std::string rel = StorageTk::GetFileChunkPath(&where, eid);
  const std::string share(4096, 'S');
  auto push = [&](uint16_t flags, int64_t off, const std::string& data, uint8_t block_status,
                  uint16_t osd = 101) {
    auto s = ConnectLoopback(env.oss_port());
    if (!s) return -1000;
    ResyncLocalFileMsg m;
    m.header.aux16 = osd;
    m.header.featureFlags = flags | ResyncLocalFileMsg::kEcTree | ResyncLocalFileMsg::kHasCacheBlockSize |
                            ResyncLocalFileMsg::kHasS3Meta;
    m.path = rel;
    m.osd_id = osd;
    // The layout, sent with kHasEcInfo: the share of a 1+1 group's chunk
    // of four blocks.
    m.pos = 4 * 4096;
    m.osd_size = 4 * 4096;
    m.block_size = 4096;
    m.start_index = 1;
    m.offset = off;
    m.len = static_cast<uint32_t>(data.size());
    m.data = data.data();
    m.block_status = block_status;
    m.mode = 0644;
    m.cache_block_size = 4096;
    m.s3chunk_size = 3 * 4096;
    SendMessage(*s, m);
    const std::string wire = RecvMessage(*s);
    int32_t v = -1000;
    if (wire.size() == NetMessageHeader::kLength + 4) std::memcpy(&v, wire.data() + NetMessageHeader::kLength, 4);
    return static_cast<int>(v);
  };
  using M = ResyncLocalFileMsg;
  EXPECT_EQ(push(M::kFromIo | M::kSeekClean | M::kHasAttrs, 4096, share, 0), 0) << env.Log();
  EXPECT_EQ(push(M::kFromIo | M::kSeekClean | M::kHasEcInfo | M::kHasAttrs, 3 * 4096, share, 0), 0) << env.Log();
  EXPECT_EQ(push(M::kSeekDirty, 8192, share, 10), 0) << env.Log();
  EXPECT_EQ(push(M::kFromIo | M::kSeekClean, 0, std::string(100, 'F'), 0), 0) << env.Log();
  EXPECT_EQ(push(M::kFromIo | M::kSeekClean | M::kHasAttrs, 0, share, 0, 103), ZarnErr_RpcSendFailed)
      << env.Log();
  EXPECT_TRUE(env.WaitLog("Failed to check local osd, osd_id=103", 10s)) << env.Log();
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(30s), 0) << env.Log();

  std::ifstream f(env.osd(1) + "/ec/" + rel, std::ios::binary);
  std::stringstream bytes;
  bytes << f.rdbuf();
  ASSERT_EQ(bytes.str().size(), 4 * 4096u) << "the share is in the ec tree, cut to its osd size";
  EXPECT_EQ(bytes.str().substr(4096, 4096), share) << "the piece at offset 0 left the later share alone";
  EXPECT_EQ(bytes.str().substr(0, 100), std::string(100, 'F'));
  LocalKV kv;
  ConfigureTestKV(kv, env.osd(1) + "/kv");
  ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
  std::string value;
  ASSERT_EQ(kv.Get(kv::kChunkState, eid + "_101", &value), ZarnErr_OK);
  tiering::details::Meta meta;
  ASSERT_TRUE(meta.Unpack(value));
  EXPECT_EQ(meta.BlockMapToStr(), "0=16 1=8 2=10 3=8 ") << "in resync, pushed clean, set dirty";
  EXPECT_EQ(meta.s3chunk_size.load(), 3 * 4096);
  EXPECT_EQ(meta.block_size, 4096);
  EXPECT_EQ(meta.ec_block_size, 4096);
  EXPECT_EQ(meta.ec_start_index, 1u);
  EXPECT_EQ(meta.ec_eof, 4 * 4096);
  EXPECT_EQ(meta.flags.load(), 3u) << "the dirty block marks the chunk dirty";
}

}  // namespace
