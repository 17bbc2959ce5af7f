// The KV maintenance requests through the real daemon's listener: keys
// seeded in an osd's store while the daemon is down, the deletions, flush
// and compaction a mgr sends, and what is left on disk after the stop.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/socket_tk.h"
#include "net/message/kv_msgs.h"
#include "net/sock/standard_socket.h"
#include "storage/kv/kv_test_util.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/daemon_wire.h"
#include "support/test_dir.h"

using namespace std::chrono_literals;

namespace {

const std::string kFFq("\xffq", 2);
const std::string kFFx("\xffx", 2);

std::set<std::string> Keys(LocalKV& kv, int cf) {
  std::vector<LocalKV::KVPair> out;
  std::string start;
  bool more = false;
  EXPECT_EQ(kv.GetBatch(cf, 1000, start, more, out, ""), ZarnErr_OK);
  std::set<std::string> keys;
  for (const auto& [k, v] : out) keys.insert(k);
  return keys;
}

// The i32 result of a 44-byte answer with opcode `op`; -1 for anything else.
int32_t Result(const std::string& answer, uint16_t op) {
  EXPECT_EQ(answer.size(), 44u);
  uint16_t got = 0;
  int32_t r = -1;
  if (answer.size() != 44) return -1;
  memcpy(&got, answer.data() + 16, 2);
  EXPECT_EQ(got, op);
  memcpy(&r, answer.data() + 40, 4);
  return got == op ? r : -1;
}

struct DelReq : DelKVMsg {
  DelReq(uint16_t o, int32_t c, int32_t t, std::string p = {}) {
    osd = o;
    cf = c;
    type = t;
    prefix = std::move(p);
  }
};

TEST(KvMaintenanceDaemon, DeletionsFlushAndCompactionFromTheMgrOnly) {
  DaemonEnv env(1);
  auto mgr = env.StartStandIn({"osd_states=1:0:0"});
  ASSERT_NE(mgr, nullptr) << env.MgrLog();
  const std::string db = env.osd(1) + "/kv";
  {
    // A first run creates the osd's store.
    Child d = env.StartOss();
    ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(30s), 0) << env.Log();
  }
  std::filesystem::remove(env.log_path());  // the next start's lines alone
  {
    LocalKV kv;
    ConfigureTestKV(kv, db);
    ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
    for (const std::string& k : {std::string("p1"), std::string("p2"), std::string("q1"), kFFq})
      ASSERT_EQ(kv.Put(kv::kS3Quota, k, Le64(1)), ZarnErr_OK);
    for (const std::string& k : {std::string("x"), kFFx}) ASSERT_EQ(kv.Put(kv::kChunkState, k, "v"), ZarnErr_OK);
  }
  const uint16_t osd = static_cast<uint16_t>(std::stoul(ReadFileText(env.osd(1) + "/osdid")));

  Child d = env.StartOss();
  ASSERT_TRUE(env.WaitLog("Service ready for io", 60s)) << env.Log();

  // A node that is not a mgr deletes nothing, and is named in the log.
  {
    StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
    IpAddr from, to;
    ASSERT_TRUE(SocketTk::IpstrToAddr("127.0.0.2", &from));
    ASSERT_TRUE(SocketTk::IpstrToAddr("127.0.0.1", &to));
    s.Bind(from, 0);
    s.Connect(to, env.oss_port());
    SendMessage(s, DelReq(osd, kv::kS3Quota, DelKVMsg::kWholeFamily));
    EXPECT_EQ(Result(RecvMessage(s), OpCodes::kDelKVResp), 24);
    // The requester as the connection names it: node type and id, address, port.
    EXPECT_TRUE(
        env.LogHas("Refused mgr command from a sender that is not a mgr. msg=DelKVMsg from=0.0.127.0.0.2:"))
        << env.Log();
  }

  // The mgr's address (127.0.0.1) on one connection.
  auto s = ConnectLoopback(env.oss_port());
  struct Step {
    const char* name;
    std::function<void()> send;
    uint16_t answer_op;
    int32_t result;
  } steps[] = {
      {"prefix deletion", [&] { SendMessage(*s, DelReq(osd, kv::kS3Quota, DelKVMsg::kByPrefix, "p")); },
       OpCodes::kDelKVResp, 0},
      {"family 7", [&] { SendMessage(*s, DelReq(osd, 7, DelKVMsg::kWholeFamily)); }, OpCodes::kDelKVResp, 20},
      {"whole family", [&] { SendMessage(*s, DelReq(osd, kv::kChunkState, DelKVMsg::kWholeFamily)); },
       OpCodes::kDelKVResp, 0},
      {"flush of all families", [&] { SendMessage(*s, FlushKVMsg(FlushKVMsg::kAllFamilies, osd)); },
       OpCodes::kFlushKVResp, 0},
      {"flush of family 4", [&] { SendMessage(*s, FlushKVMsg(4, osd)); }, OpCodes::kFlushKVResp, 20},
      {"compaction", [&] { SendMessage(*s, KvOpMsg(KvOpMsg::kCompactAll, osd)); }, OpCodes::kKvOpResp, 0},
      {"osd not local", [&] { SendMessage(*s, KvOpMsg(KvOpMsg::kCompactAll, osd + 100)); }, OpCodes::kKvOpResp,
       29},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.send();
    EXPECT_EQ(Result(RecvMessage(*s), st.answer_op), st.result) << env.Log();
  }
  s.reset();

  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(30s), 0) << env.Log();
  LocalKV kv;
  ConfigureTestKV(kv, db);
  ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
  EXPECT_EQ(Keys(kv, kv::kS3Quota), (std::set<std::string>{"q1", kFFq}));
  EXPECT_EQ(Keys(kv, kv::kChunkState), std::set<std::string>{});
}

}  // namespace
