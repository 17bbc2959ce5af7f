// Truncate and set attributes through the real daemon's listener, as a
// group master would send them to a member: forwarded, the member osd at
// offset 18, from an address of a known storage server. Each truncate is
// checked on disk and in its answer; a forwarded copy from an address no
// node has changes nothing. One daemon per suite.
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "common/local_fs.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/get_chunk_file_attribs_msg.h"
#include "handlers/chunk/set_local_attr_msg.h"
#include "handlers/chunk/trunc_local_file_msg.h"
#include "net/message/special_resp_msg.h"
#include "net/sock/socket.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kEcGroup = 77;

template <class M>
std::unique_ptr<M> Decode(const std::string& wire) {
  auto m = std::make_unique<M>();
  EXPECT_GE(wire.size(), NetMessageHeader::kLength);
  if (wire.size() < NetMessageHeader::kLength) return m;
  EXPECT_TRUE(DecodeAnswer(wire, m.get())) << "answer opcode " << m->header.opcode;
  return m;
}

int64_t NowSec() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

int64_t Xattr64(const std::string& path, const char* name) {
  int64_t v = -2;
  return getxattr(path.c_str(), name, &v, sizeof(v)) == sizeof(v) ? v : -2;
}

class TruncAttrDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new DaemonEnv(1);
    mgr_ = env_->StartStandIn({"osd_states=1:0:0"}).release();
    ASSERT_NE(mgr_, nullptr);
    daemon_ = new Child(env_->StartOss({"log_level=4"}));
    ASSERT_TRUE(env_->WaitLog("Service ready for io", 60s)) << env_->Log();
    osd_ = static_cast<uint16_t>(std::stoul(ReadFileText(env_->osd(1) + "/osdid")));
  }
  static void TearDownTestSuite() {
    if (daemon_ != nullptr) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->Wait(30s), 0) << env_->Log();
    }
    delete daemon_;
    delete mgr_;
    delete env_;
    daemon_ = nullptr;
    mgr_ = nullptr;
    env_ = nullptr;
  }

  static std::string File(const std::string& chunk, const char* role) {
    PathInfo pi;
    pi.ownerId = 0x5;
    pi.parentEntryId = "tp";
    return env_->osd(1) + "/" + role + "/" + StorageTk::GetFileChunkPath(&pi, chunk);
  }
  static std::unique_ptr<TruncLocalFileMsg> Trunc(const std::string& chunk, uint16_t features, int64_t fsize) {
    auto m = std::make_unique<TruncLocalFileMsg>();
    m->header.featureFlags = features;
    m->header.aux16 = osd_;
    m->fsize = fsize;
    m->eid = chunk;
    m->path_info.ownerId = 0x5;
    m->path_info.parentEntryId = "tp";
    m->osd = kEcGroup;
    return m;
  }

  // The attribute query of the same chunk, as the master would send it to
  // this member.
  static std::unique_ptr<GetChunkFileAttribsRespMsg> Stat(Socket& s, const std::string& chunk, bool ec) {
    GetChunkFileAttribsMsg m;
    m.header.featureFlags =
        static_cast<uint16_t>(GetChunkFileAttribsMsg::kForwarded | GetChunkFileAttribsMsg::kNanoseconds |
                              (ec ? GetChunkFileAttribsMsg::kEC : 0));
    m.header.aux16 = osd_;
    m.eid = chunk;
    m.path_info.ownerId = 0x5;
    m.path_info.parentEntryId = "tp";
    m.osd = ec ? kEcGroup : osd_;
    SendMessage(s, m);
    return Decode<GetChunkFileAttribsRespMsg>(RecvMessage(s));
  }

  static DaemonEnv* env_;
  static Child* mgr_;
  static Child* daemon_;
  static uint16_t osd_;
};

DaemonEnv* TruncAttrDaemon::env_ = nullptr;
Child* TruncAttrDaemon::mgr_ = nullptr;
Child* TruncAttrDaemon::daemon_ = nullptr;
uint16_t TruncAttrDaemon::osd_ = 0;

TEST_F(TruncAttrDaemon, MemberTruncatesFromAStorageServer) {
  using T = TruncLocalFileMsg;
  auto s = ConnectLoopback(env_->oss_port());
  struct Row {
    const char* what;
    uint16_t features;
    int64_t fsize, block_file_size;
    int64_t file_len;  // -1: no file afterwards
    int64_t eof;  // "user.zarn.eof" afterwards, -2 for none
    size_t answer_payload;  // attributes with or without ns, group sum, result
  } rows[] = {
      {"missing chunk to 0, no EC flag", T::kForwarded | T::kNsecs, 0, 0, -1, -2, 7 * 8 + 4},
      {"missing chunk with the EC flag", T::kForwarded | T::kNsecs | T::kEC, 20000, 8192, 8192, 20000, 7 * 8 + 4},
      {"existing block cut shorter", T::kForwarded | T::kEC, 6000, 1000, 1000, 6000, 5 * 8 + 4},
      {"existing block made longer", T::kForwarded | T::kEC | T::kGroupSum, 30000, 10000, 10000, 30000,
       6 * 8 + 4},
      {"no attributes", T::kForwarded | T::kEC | T::kNoAttribs, 30000, 500, 500, 30000, 5 * 8 + 4},
  };
  int64_t last_version = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const bool ec = r.features & T::kEC;
    const std::string chunk = ec ? "blk" : "none";
    auto m = Trunc(chunk, r.features, r.fsize);
    m->block_size = 4096;
    m->block_file_size = r.block_file_size;
    m->start_index = 2;
    SendMessage(*s, *m);
    std::string wire = RecvMessage(*s);
    ASSERT_EQ(wire.size(), NetMessageHeader::kLength + r.answer_payload) << env_->Log();
    auto ap = Decode<TruncLocalFileRespMsg>(wire);
    const TruncLocalFileRespMsg& a = *ap;
    EXPECT_EQ(a.result, 0u) << env_->Log();
    const std::string file = File(chunk, ec ? "ec" : "chunks");
    struct stat st {};
    if (r.file_len < 0) {
      EXPECT_NE(stat(file.c_str(), &st), 0);
    } else {
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, r.file_len);
      EXPECT_EQ(Xattr64(file, LocalFS::kEcBlockSizeAttr), 4096);
      uint32_t start = 0;
      EXPECT_EQ(getxattr(file.c_str(), LocalFS::kEcStartIndexAttr, &start, sizeof(start)), 4);
      EXPECT_EQ(start, 2u);
    }
    EXPECT_EQ(Xattr64(file, LocalFS::kEcEofAttr), r.eof);
    if (r.features & T::kNoAttribs) {
      EXPECT_EQ(a.attribs.storage_version, 0);
      EXPECT_EQ(a.attribs.size, 0);
      continue;
    }
    // A fresh storage version each time; the EC size from "user.zarn.eof".
    EXPECT_GT(a.attribs.storage_version, last_version);
    last_version = a.attribs.storage_version;
    EXPECT_EQ(a.attribs.size, ec ? r.fsize : 0);
    EXPECT_EQ(a.attribs.blocks, ec ? r.fsize / 512 : 0);
    EXPECT_NEAR(static_cast<double>(a.attribs.mtime_sec), static_cast<double>(NowSec()), 10.0);
    EXPECT_NEAR(static_cast<double>(a.attribs.atime_sec), static_cast<double>(NowSec()), 10.0);

    // The stat that follows: the plain size from the file, the EC size from
    // "user.zarn.eof" with blocks of 512 bytes, and a later version.
    auto st_answer = Stat(*s, chunk, ec);
    EXPECT_EQ(st_answer->result, 0u);
    EXPECT_EQ(st_answer->attribs.size, ec ? r.fsize : 0);
    if (ec) {
      EXPECT_EQ(st_answer->attribs.blocks, r.fsize / 512);
    }
    EXPECT_GT(st_answer->attribs.storage_version, last_version);
    last_version = st_answer->attribs.storage_version;
  }
}

TEST_F(TruncAttrDaemon, RefusalsChangeNothing) {
  using T = TruncLocalFileMsg;
  const std::string file = File("keep", "ec");
  {
    auto s = ConnectLoopback(env_->oss_port());
    auto m = Trunc("keep", T::kForwarded | T::kEC, 4000);
    m->block_file_size = 4000;
    SendMessage(*s, *m);
    ASSERT_EQ(Decode<TruncLocalFileRespMsg>(RecvMessage(*s))->result, 0u);
    struct Row {
      const char* what;
      std::unique_ptr<T> msg;
      uint32_t result;
    } rows[] = {
        {"a negative size", Trunc("keep", T::kForwarded, -1), 20},
        {"a chunk id that climbs out", Trunc("..", T::kForwarded, 0), 20},
        {"a master-side target that is no EC group", Trunc("keep", 0, 0), 15},
    };
    for (Row& r : rows) {
      SCOPED_TRACE(r.what);
      SendMessage(*s, *r.msg);
      EXPECT_EQ(Decode<TruncLocalFileRespMsg>(RecvMessage(*s))->result, r.result);
    }
    EXPECT_TRUE(env_->WaitLog(
        "Invalid group=77 local=" + std::to_string(osd_) + " calc_local=0 slave=false eid=keep", 10s))
        << env_->Log();
  }
  // The same forwarded copy from an address that no node has.
  StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
  IpAddr from, to;
  ASSERT_TRUE(SocketTk::IpstrToAddr("127.0.0.2", &from));
  ASSERT_TRUE(SocketTk::IpstrToAddr("127.0.0.1", &to));
  try {
    s.Bind(from, 0);
    s.Connect(to, env_->oss_port());
  } catch (const std::exception& e) {
    GTEST_SKIP() << "cannot send from 127.0.0.2 here: " << e.what();
  }
  auto m = Trunc("keep", T::kForwarded | T::kEC, 0);
  SendMessage(s, *m);
  EXPECT_EQ(Decode<TruncLocalFileRespMsg>(RecvMessage(s))->result, 24u);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4000);
}

TEST_F(TruncAttrDaemon, SetAttributesOnAPlainOsd) {
  const std::string file = File("sa", "chunks");
  {
    auto s = ConnectLoopback(env_->oss_port());
    auto t = Trunc("sa", TruncLocalFileMsg::kForwarded, 123);
    SendMessage(*s, *t);
    ASSERT_EQ(Decode<TruncLocalFileRespMsg>(RecvMessage(*s))->result, 0u);
    SetLocalAttrMsg m;
    m.header.featureFlags = SetLocalAttrMsg::kNsecs;
    m.valid_attrs = SetLocalAttrMsg::kSetMtime;
    m.mtime_secs = 1600000000;
    m.mtime_nsecs = 42;
    m.eid = "sa";
    m.path_info.ownerId = 0x5;
    m.path_info.parentEntryId = "tp";
    m.osd = osd_;
    SendMessage(*s, m);
    auto ap = Decode<SetLocalAttrRespMsg>(RecvMessage(*s));
    const SetLocalAttrRespMsg& a = *ap;
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.attribs.size, 123);
    EXPECT_EQ(a.attribs.mtime_sec, 1600000000);
    EXPECT_EQ(a.attribs.mtime_nsec, 42);
  }
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 42);
}

}  // namespace

namespace {

// The tool sends the same requests: its one-line answer names the result
// and the attributes.
TEST_F(TruncAttrDaemon, ToolCommands) {
  const std::string port = std::to_string(env_->oss_port());
  const std::string osd = std::to_string(osd_);
  const std::vector<std::string> common = {"--port", port, "--owner", "5", "--parent", "tp"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* line;
  } cases[] = {
      {"member truncate",
       {"--ec", std::to_string(kEcGroup), "--forwarded", "--addressed", osd, "truncate", "tool", "--size", "9000",
        "--block-size", "4096", "--block-file-size", "4096", "--start-index", "1", "--group-sum"},
       0,
       "size=9000 blocks=17"},
      {"set the modification time",
       {"--osd", osd, "setattr", "plain", "--mtime", "1700000000.5"},
       0,
       "mtime=1700000000.000000005"},
      {"negative size",
       {"--ec", std::to_string(kEcGroup), "--forwarded", "--addressed", osd, "truncate", "tool", "--size", "-3"},
       1,
       "InvalidArgument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = common;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string out = env_->dir() / "tool.txt";
    Child tool(ZARN_CHUNK_BIN, args, {}, out);
    EXPECT_EQ(tool.Wait(60s), c.exit_code) << ReadFileText(out);
    EXPECT_NE(ReadFileText(out).find(c.line), std::string::npos) << ReadFileText(out);
  }
  struct stat st {};
  ASSERT_EQ(stat(File("tool", "ec").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
}

}  // namespace
