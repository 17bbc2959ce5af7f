// The member side of the redo of interrupted EC writes through a real
// daemon: osd 101 masters group 7 (1+1) and osd 102 is its member, both on
// this daemon; osd 103 belongs to another node. Prepared writes are seeded
// into the member's key-value store and ec directory while the daemon is
// down; the daemon loads them at start and the status queries and redo
// orders are sent from a storage-server address (127.0.0.1, which the
// stand-in lists) or from one no node has (127.0.0.3). Each row is checked
// on disk.
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>

#include "common/chunk_path.h"
#include "common/local_fs.h"
#include "common/socket_tk.h"
#include "ec/ec_redo_msgs.h"
#include "handlers/chunk/rm_chunk_paths_msg.h"
#include "net/sock/standard_socket.h"
#include "storage/kv/kv_test_util.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/process/child_process.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

const std::string kDir = "0/1";
const std::string kK1 = "100000.16.66.5.0";  // replayed; end 100016
const std::string kK2 = "200000.10.66.5.1";  // dropped
const std::string kK3 = "300000.10.66.5.2";  // already applied (status 3)

// One exchange; false when no answer of the expected class came back.
template <class Resp>
bool Exchange(const char* from, uint16_t port, const NetMessage& req, Resp* resp) {
  auto s = ConnectClient(port, from);
  SendMessage(*s, req);
  const std::string wire = RecvMessage(*s);
  return DecodeAnswer(wire, resp);
}

bool Exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

int64_t EofOf(const std::string& path) {
  int64_t v = -1;
  if (getxattr(path.c_str(), LocalFS::kEcEofAttr, &v, sizeof(v)) != sizeof(v)) return -1;
  return v;
}

}  // namespace

TEST(ECRedoDaemon, StatusQueriesAndRedoOrdersOfAMember) {
  DaemonEnv env(2);
  const uint16_t other_port = FreePort();
  auto mgr =
      env.StartStandIn({"first_osd_id=101", "osd_states=101:0:0,102:0:0,103:0:0",
                        "extra_oss=9:" + std::to_string(other_port) + ":103", "ec_groups=7:1:1:101:101/102"});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  {
    // The first run names the osds and makes their stores.
    Child d = env.StartOss();
    ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(30s), 0) << env.Log();
  }
  std::filesystem::remove(env.log_path());
  int member = 0, master = 0;
  for (int i : {1, 2}) (std::stoul(ReadFileText(env.osd(i) + "/osdid")) == 102 ? member : master) = i;
  ASSERT_NE(member, 0);
  ASSERT_NE(master, 0);
  const std::string ec = env.osd(member) + "/ec";
  const std::string chunks = ec + "/" + kDir;
  std::filesystem::create_directories(chunks);
  std::filesystem::create_directories(env.osd(master) + "/ec/" + kDir);
  auto temp = [&](const std::string& eid, const std::string& key) { return chunks + "/." + eid + "." + key; };
  // C4 lives at its layout path, which removed paths take.
  PathInfo c4_info;
  c4_info.ownerId = 0x1a;
  c4_info.parentEntryId = "P1234";
  const std::string c4_path = StorageTk::GetFileChunkPath(&c4_info, "C4");
  ASSERT_FALSE(c4_path.empty());
  const std::string c4_dir = c4_path.substr(0, c4_path.rfind('/'));
  {
    // C1: one share to replay, one to drop, one already applied. C2: a
    // record whose chunk file is gone. C3: a chunk without records. M1: a
    // record on the master.
    WriteFile(chunks + "/C1", std::string(8192, 'o'));
    WriteFile(temp("C1", kK1), std::string(16, 'R'));
    WriteFile(temp("C1", kK2), std::string(10, 'D'));
    WriteFile(temp("C2", kK1), std::string(16, 'R'));
    WriteFile(chunks + "/C3", std::string(100, 'o'));
    WriteFile(env.osd(member) + "/canary", "keep");
    std::filesystem::create_directories(ec + "/" + c4_dir);
    WriteFile(ec + "/" + c4_path, std::string(100, 'o'));
    WriteFile(ec + "/" + c4_dir + "/.C4." + kK1, std::string(16, 'R'));
    LocalKV kv;
    ConfigureTestKV(kv, env.osd(member) + "/kv");
    ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
    ASSERT_EQ(kv.Put(kv::kEcPrepareData, "C1:" + kK1, "2:4096:16"), ZarnErr_OK);
    ASSERT_EQ(kv.Put(kv::kEcPrepareData, "C1:" + kK2, "2:0:10"), ZarnErr_OK);
    ASSERT_EQ(kv.Put(kv::kEcPrepareData, "C1:" + kK3, "3:6000:10"), ZarnErr_OK);
    ASSERT_EQ(kv.Put(kv::kEcPrepareData, "C2:" + kK1, "2:0:16"), ZarnErr_OK);
    ASSERT_EQ(kv.Put(kv::kEcPrepareData, "C4:" + kK1, "2:0:16"), ZarnErr_OK);
    LocalKV mkv;
    ConfigureTestKV(mkv, env.osd(master) + "/kv");
    ASSERT_EQ(mkv.OpenDB(), ZarnErr_OK);
    ASSERT_EQ(mkv.Put(kv::kEcPrepareData, "M1:" + kK1, "3:0:16"), ZarnErr_OK);
  }
  Child d = env.StartOss();
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();

  // ---- 2203
  struct Query {
    const char* what;
    const char* from;
    uint16_t osd;
    bool extended;
    std::string eid, dir;
    uint32_t result;
    bool need_redo;
    size_t records;
  };
  const Query queries[] = {
      {"extended, three records", "127.0.0.1", 102, true, "C1", kDir, 0, true, 3},
      {"plain form: the flag only", "127.0.0.1", 102, false, "C1", "", 0, true, 0},
      {"plain form, file gone: still only the flag", "127.0.0.1", 102, false, "C2", "", 0, true, 0},
      {"extended, file gone", "127.0.0.1", 102, true, "C2", kDir, ZarnErr_DontExist, true, 1},
      {"no records", "127.0.0.1", 102, true, "C3", kDir, 0, false, 0},
      {"the group's master", "127.0.0.1", 101, true, "M1", kDir, ZarnErr_RpcSendFailed, false, 0},
      {"another node's osd", "127.0.0.1", 103, true, "C1", kDir, ZarnErr_RpcSendFailed, false, 0},
      {"no storage server", "127.0.0.3", 102, true, "C1", kDir, ZarnErr_RpcSendFailed, false, 0},
      {"dir ..", "127.0.0.1", 102, true, "canary", "..", ZarnErr_InvalidArgument, false, 0},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.what);
    GetECRedoStatusMsg req;
    req.header.aux16 = q.osd;
    req.header.featureFlags = q.extended ? GetECRedoStatusMsg::kExtended : 0;
    req.eid = q.eid;
    req.chunk_dir_path = q.dir;
    GetECRedoStatusRespMsg resp;
    ASSERT_TRUE(Exchange(q.from, env.oss_port(), req, &resp)) << env.Log();
    EXPECT_EQ(resp.result, q.result);
    EXPECT_EQ(resp.need_redo, q.need_redo);
    EXPECT_EQ(resp.records.size(), q.records);
  }
  {
    GetECRedoStatusMsg req;
    req.header.aux16 = 102;
    req.header.featureFlags = GetECRedoStatusMsg::kExtended;
    req.eid = "C1";
    req.chunk_dir_path = kDir;
    GetECRedoStatusRespMsg resp;
    ASSERT_TRUE(Exchange("127.0.0.1", env.oss_port(), req, &resp));
    EXPECT_EQ(resp.records,
              (ECPrepStatusRecordContents{{kK1, {2, 4096, 16}}, {kK2, {2, 0, 10}}, {kK3, {3, 6000, 10}}}));
    struct stat st {};
    ASSERT_EQ(stat((chunks + "/C1").c_str(), &st), 0);
    EXPECT_EQ(resp.attribs.mode, st.st_mode);
    EXPECT_EQ(resp.attribs.mtime_sec, st.st_mtim.tv_sec);
  }
  EXPECT_TRUE(env.LogHas("Refuse redo status query from a sender that is no storage server osd_id=102"))
      << env.Log();

  // ---- 2205
  const SettableFileAttribs times{0, 0, 0, 1500000000, 0, 1400000000, 0};
  struct Order {
    const char* what;
    const char* from;
    uint16_t osd;
    std::string eid, dir;
    ECRedoOpMap ops;
    int32_t result;
  };
  const Order orders[] = {
      {"no storage server", "127.0.0.3", 102, "C1", kDir, {{kK1, 1}, {kK2, 0}, {kK3, 1}}, ZarnErr_RpcSendFailed},
      {"another node's osd", "127.0.0.1", 103, "C1", kDir, {{kK1, 1}}, ZarnErr_UnknownOsd},
      {"the group's master", "127.0.0.1", 101, "M1", kDir, {{kK1, 0}}, ZarnErr_RpcSendFailed},
      {"dir ..", "127.0.0.1", 102, "canary", "..", {}, ZarnErr_InvalidArgument},
      {"key with /", "127.0.0.1", 102, "C1", kDir, {{"/../../canary", 0}}, ZarnErr_InvalidArgument},
      {"replay, drop, applied", "127.0.0.1", 102, "C1", kDir, {{kK1, 1}, {kK2, 0}, {kK3, 1}}, ZarnErr_OK},
      {"a key the member lacks", "127.0.0.1", 102, "C3", kDir, {{kK1, 1}}, ZarnErr_OK},
      {"chunk file gone", "127.0.0.1", 102, "C2", kDir, {{kK1, 1}}, ZarnErr_DontExist},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.what);
    // Before the replay row nothing of C1 may have changed.
    if (o.result == ZarnErr_OK && o.eid == "C1") {
      EXPECT_EQ(ReadFileText(chunks + "/C1"), std::string(8192, 'o'));
      EXPECT_TRUE(Exists(temp("C1", kK1)));
      EXPECT_TRUE(Exists(temp("C1", kK2)));
    }
    ECRedoPrepareDataMsg req;
    req.header.aux16 = o.osd;
    req.eid = o.eid;
    req.chunk_dir_path = o.dir;
    req.attribs = times;
    req.redo_ops = o.ops;
    ECRedoPrepareDataRespMsg resp;
    ASSERT_TRUE(Exchange(o.from, env.oss_port(), req, &resp)) << env.Log();
    EXPECT_EQ(resp.result, o.result);
  }
  EXPECT_TRUE(env.LogHas("Refuse redo order from a sender that is no storage server osd_id=102")) << env.Log();

  // On disk: C1 holds the replayed share, its end and times, and no temp
  // file; C2 keeps its record and temp file; C3 and the canary are as they
  // were.
  struct stat st {};
  ASSERT_EQ(stat((chunks + "/C1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  const std::string c1 = ReadFileText(chunks + "/C1");
  EXPECT_EQ(c1.substr(4096, 16), std::string(16, 'R'));
  EXPECT_EQ(c1.substr(0, 10), std::string(10, 'o'));
  EXPECT_EQ(EofOf(chunks + "/C1"), 300010);
  EXPECT_FALSE(Exists(temp("C1", kK1)));
  EXPECT_FALSE(Exists(temp("C1", kK2)));
  EXPECT_TRUE(Exists(temp("C2", kK1)));
  EXPECT_EQ(ReadFileText(chunks + "/C3"), std::string(100, 'o'));
  EXPECT_EQ(ReadFileText(env.osd(member) + "/canary"), "keep");
  EXPECT_TRUE(env.LogHas("Failed to redo local prepare data (eid=C2 chunk_dir_path=0/1)")) << env.Log();

  // A chunk whose file is removed loses its prepared writes with it.
  {
    RmChunkPathsMsg rm;
    rm.header.featureFlags = RmChunkPathsMsg::kEC;
    rm.osd = 102;
    rm.paths = {c4_path};
    RmChunkPathsRespMsg resp;
    ASSERT_TRUE(Exchange("127.0.0.1", env.oss_port(), rm, &resp)) << env.Log();
    EXPECT_TRUE(resp.paths.empty());
    EXPECT_FALSE(Exists(ec + "/" + c4_path));
    EXPECT_FALSE(Exists(ec + "/" + c4_dir + "/.C4." + kK1));
  }

  // The member's records as it now answers them: C1 and C4 have none left,
  // C2 keeps its one.
  for (const auto& [eid, left] : {std::pair<std::string, size_t>{"C1", 0}, {"C2", 1}, {"C4", 0}}) {
    GetECRedoStatusMsg req;
    req.header.aux16 = 102;
    req.eid = eid;
    GetECRedoStatusRespMsg resp;
    ASSERT_TRUE(Exchange("127.0.0.1", env.oss_port(), req, &resp));
    EXPECT_EQ(resp.need_redo, left != 0) << eid;
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(30s), 0) << env.Log();
  // The records are gone from the store too, not only from memory.
  LocalKV kv;
  ConfigureTestKV(kv, env.osd(member) + "/kv");
  ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
  std::string v;
  for (const std::string& k : {kK1, kK2, kK3}) EXPECT_NE(kv.Get(kv::kEcPrepareData, "C1:" + k, &v), ZarnErr_OK);
  EXPECT_EQ(kv.Get(kv::kEcPrepareData, "C2:" + kK1, &v), ZarnErr_OK);
  EXPECT_NE(kv.Get(kv::kEcPrepareData, "C4:" + kK1, &v), ZarnErr_OK);
}
