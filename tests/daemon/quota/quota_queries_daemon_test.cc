// Quotas through the running daemon. The write road: the stand-in's
// start-up download switches enforcement on with uid 1234 over its inode
// quota and gid 50 over its space quota, and writes ask for the check.
// The mgr's usage queries, sent by zarn-client:
// what this machine's kernel answers for the osd's own file system (quotas
// off or not built in: no records, and for XFS the WARN line naming it),
// the device selection, the range bounds, a project query for an unmapped
// group, the sender checks and a payload too short to decode. The usage
// figures themselves need kernel quota accounting, which these tests do not
// have; the quota tests cover the arithmetic over the quotactl seam.
#include <sys/vfs.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/catalogue/quota_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "net/sock/standard_socket.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_suite.h"
#include "support/daemon/daemon_wire.h"

using namespace std::chrono_literals;

namespace {

class QuotaQueryDaemon : public DaemonSuite {
 protected:
  static void SetUpTestSuite() {
    DaemonOptions o;
    o.node_name = "oss-q";
    o.node_id = 51;
    o.osd_ids = {1};
    MakeCluster({o});
    StartOne({"quota_user_inode=1234", "quota_group_size=50", "pools=1:1@0@51"});
  }

  struct Run {
    int rc = -1;
    std::string text;
    std::chrono::milliseconds took{0};
  };
  static Run Client(const std::vector<std::string>& words, const char* from = nullptr) {
    std::vector<std::string> args = {"--port", std::to_string(daemon().port()), "--timeout-ms", "5000"};
    if (from != nullptr) args.insert(args.end(), {"--bind", from});
    args.insert(args.end(), words.begin(), words.end());
    const std::string out = cluster_->dir() / "client.txt";
    const auto start = std::chrono::steady_clock::now();
    Child tool(ZARN_CLIENT_BIN, args, {}, out);
    Run r;
    r.rc = tool.Wait(60s);
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    r.text = ReadFileText(out);
    return r;
  }
};

TEST_F(QuotaQueryDaemon, QueriesThroughTheListener) {
  struct statfs st {};
  ASSERT_EQ(statfs(daemon().osd(1).c_str(), &st), 0);
  const bool ext = st.f_type == 0xEF53;
  const bool xfs = st.f_type == 0x58465342;
  const std::string support = ext || xfs ? "support=1" : "support=0";
  // Without quota accounting ext4 answers ESRCH (skipped: no record, no
  // line) and XFS ENOSYS (the id fails with the WARN line naming XFS).
  const std::string kernel_line = xfs ? "file_system_type=XFS" : "";
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* from;
    std::string answer;  // a line of the tool's output
    std::string log;  // a line the daemon writes, or ""
  };
  const Case cases[] = {
      {"one uid over every local osd", {"quota", "info", "id=1234"}, nullptr, support + " count=0", kernel_line},
      {"a gid on the one osd",
       {"quota", "info", "type=group", "id=0", "select=single", "osd=1"},
       nullptr,
       support + " count=0",
       kernel_line},
      {"an osd that is not local",
       {"quota", "info", "id=0", "select=single", "osd=9"},
       nullptr,
       "support=0 count=0",
       "No quota block devices"},
      {"an unknown selection",
       {"quota", "info", "id=0", "select=5"},
       nullptr,
       "support=0 count=0",
       "No quota block devices"},
      {"an empty range", {"quota", "info", "first=5", "last=3"}, nullptr, support + " count=0", ""},
      {"a list", {"quota", "info", "ids=0/1/2"}, nullptr, support + " count=0", kernel_line},
      {"the whole id space is capped",
       {"quota", "info", "first=0", "last=4294967295"},
       nullptr,
       support + " count=0",
       "Capped quota range. asked=0..4294967295, served=0..65535"},
      {"a project query for an unmapped group",
       {"quota", "project", "id=99", "bits=0x1", "ids=77"},
       nullptr,
       "result=InternalError(1) count=0 features=0x4",
       "Failed to get project quota space used. osd_id=0"},
      {"a project query for an osd that is not local",
       {"quota", "project", "id=9", "ids=77"},
       nullptr,
       "result=InternalError(1) count=0 features=0x4",
       "osd_id=9"},
      {"an empty project list on the local osd",
       {"quota", "project", "id=1", "ids="},
       nullptr,
       "result=OK(0) count=0 features=0x4",
       ""},
      {"a usage query from no mgr address",
       {"quota", "info", "id=0"},
       "127.0.0.2",
       "support=0 count=0",
       "Refused quota info request from a peer that is no mgr"},
      {"a project query from no mgr address",
       {"quota", "project", "id=1", "ids=77"},
       "127.0.0.2",
       "result=PermissionDenied(24) count=0",
       "Refused project quota request"},
      {"a slave fetch from no node of the group",
       {"quota", "project", "id=1", "bits=0x9", "ids=77"},
       nullptr,
       "result=PermissionDenied(24) count=0",
       "Refused project quota request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = daemon().LogMark();
    Run r = Client(c.words, c.from);
    // A project answer with a result other than 0 is a failure.
    const bool failed = c.answer.rfind("result=", 0) == 0 && c.answer.rfind("result=OK(0)", 0) != 0;
    EXPECT_EQ(r.rc, failed ? 1 : 0) << r.text;
    EXPECT_NE(r.text.find(c.answer), std::string::npos) << r.text;
    if (!c.log.empty()) {
      EXPECT_TRUE(daemon().WaitLog(c.log, 10s, mark)) << daemon().Tail(20);
    }
    // A bounded query is answered at once; the cap keeps the whole space so:
    // within 30 s, where a walk of all 2^32 ids would take many minutes.
    EXPECT_LT(r.took, 30s);
  }
  // A payload that ends inside the fixed fields is dropped by the decoder,
  // and the daemon serves the next query.
  const size_t mark = daemon().LogMark();
  Run bad = Client({"--value", "1", "2097"});
  EXPECT_TRUE(daemon().WaitLog("Failed to decode msg", 10s, mark)) << bad.text << daemon().Tail(20);
  Run next = Client({"quota", "info", "id=0", "select=single", "osd=9"});
  EXPECT_NE(next.text.find("support=0 count=0"), std::string::npos) << next.text;
  EXPECT_TRUE(daemon().Running());
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xff);
  return s;
}

TEST_F(QuotaQueryDaemon, WritesOfUsersAndGroupsOverQuota) {
  auto sock = ConnectLoopback(daemon().port());
  ChunkClient client(sock.get(), 10000);
  ChunkTarget t;
  t.osd = 1;
  t.path_info.ownerId = 3;
  t.path_info.parentEntryId = "quota";
  t.write_features = WriteChunkMsg::kOwnerIds;
  auto write = [&](const std::string& chunk, uint32_t uid, uint32_t gid, const std::string& data) {
    t.user = uid;
    t.group = gid;
    return client.Write(t, chunk, 0, data.data(), static_cast<int64_t>(data.size()));
  };
  const std::string data = Pattern(6000, 1);
  ASSERT_EQ(write("existing", 1, 1, data), 6000);
  const int64_t refused = -static_cast<int64_t>(ZarnErr_QuotaExceeded);
  struct Case {
    const char* name;
    std::string chunk;
    uint32_t uid, gid;
    int64_t answer;
    const char* log;
  };
  const Case cases[] = {
      // A user over its inode quota must not hide its group over the space quota.
      {"user over inodes, group over space", "existing", 1234, 50, refused, "Group size quota exceeded."},
      {"user over inodes on an existing chunk", "existing", 1234, 7, 6000, ""},
      {"user over inodes creating a chunk", "fresh", 1234, 7, refused, "User inode quota exceeded."},
      {"neither over", "fresh2", 8, 7, 6000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = daemon().LogMark();
    const std::string bytes = Pattern(6000, 3);
    EXPECT_EQ(write(c.chunk, c.uid, c.gid, bytes), c.answer);
    if (*c.log) {
      EXPECT_TRUE(daemon().WaitLog(c.log, 10s, mark)) << daemon().Tail(20);
    }
    // The refused data was drained: the next write on the connection lands.
    EXPECT_EQ(write("existing", 1, 1, data), 6000);
  }
  // The mgr empties "group space": gid 50 writes again.
  SetExceededQuotaMsg push;
  push.pool_id = 1;
  push.quota_data_type = QuotaDataType_GROUP;
  push.limit_type = QuotaLimitType_SIZE;
  auto mgr = ConnectLoopback(daemon().port());
  SendMessage(*mgr, push);
  std::string wire = RecvMessage(*mgr);
  SetExceededQuotaRespMsg a;
  ASSERT_TRUE(DecodeAnswer(wire, &a));
  ASSERT_EQ(a.value, 0) << daemon().Tail(20);
  EXPECT_EQ(write("existing", 1234, 50, data), 6000);
  std::string back(6000, '\0');
  int64_t got = 0;
  EXPECT_EQ(client.Read(t, "existing", 0, 6000, back.data(), &got), 0);
  EXPECT_EQ(got, 6000);
  EXPECT_EQ(back, data);
}

}  // namespace
