// The KV maintenance handlers over two real osd stores on disk: what each
// deletion type takes, the answers for bad families, absent osds and
// strangers, the first failure over several osds, flushes and compaction.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cluster/sync/mgr_gate.h"
#include "common/process_registry.h"
#include "handlers/kv/register_kv_handlers.h"
#include "net/message/kv_msgs.h"
#include "net/message/net_message_factory.h"
#include "net/message/response_sink.h"
#include "storage/kv/kv_test_util.h"
#include "storage/kv/osd_kv.h"
#include "support/capture_sink.h"
#include "support/inet_addr.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

// The osd store's part the handlers see: the stores by osd id.
class Stores : public OsdKVRegistry {
 public:
  std::shared_ptr<OsdKV> FindOsdKV(uint16_t osd) override {
    auto it = kvs.find(osd);
    return it == kvs.end() ? nullptr : it->second;
  }
  std::vector<uint16_t> OsdKVIDs() override {
    std::vector<uint16_t> ids;
    for (const auto& [id, kv] : kvs) ids.push_back(id);
    return ids;
  }
  void OnOsdKVFailure(uint16_t, const rocksdb::Status&) override {}
  std::map<uint16_t, std::shared_ptr<OsdKV>> kvs;
};

const std::string kFF("\xff", 1);
const std::string kFFz("\xffz", 2);
// Seeded in family 2 of both osds and in family 1 of osd 1.
const std::set<std::string> kSeed = {"a", "ab", "b", "ba", "c", kFF, kFFz};

class KvMaintenance : public ::testing::Test {
 protected:
  KvMaintenance() {
    for (uint16_t osd : {1, 2}) {
      auto kv = std::make_shared<OsdKV>(osd, &stores_);
      ConfigureTestKV(*kv, dir_ / ("kv" + std::to_string(osd)));
      EXPECT_EQ(kv->OpenDB(), ZarnErr_OK);
      for (const auto& k : kSeed) EXPECT_EQ(kv->Put(kv::kS3Quota, k, Le64(1)), ZarnErr_OK);
      stores_.kvs[osd] = kv;
    }
    for (const auto& k : kSeed) EXPECT_EQ(stores_.kvs[1]->Put(kv::kChunkState, k, "v"), ZarnErr_OK);
    gate_.SetConfiguredAddrs("127.0.0.1");
    ProcessRegistry::Get().mgr_gate = &gate_;
    ProcessRegistry::Get().osd_kv = &stores_;
    RegisterKVMaintenanceHandlers(factory_);
  }
  ~KvMaintenance() override {
    ProcessRegistry::Get().mgr_gate = nullptr;
    ProcessRegistry::Get().osd_kv = nullptr;
  }

  // Sends `msg` through the codec from `from` and runs it; the answer's
  // opcode and result.
  std::pair<uint16_t, int32_t> Ask(const NetMessage& msg, const char* from = "127.0.0.1") {
    std::vector<char> wire(msg.MeasureMessage());
    Encoder enc = msg.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
    EXPECT_FALSE(enc.Failed());
    std::unique_ptr<NetMessage> in(factory_.CreateMessage(wire.data(), enc.length()));
    EXPECT_EQ(in->opcode(), msg.opcode());
    const sockaddr_in addr = InetAddr(from);
    char buf[256];
    NetMessage::RespCtx rc;
    rc.peer_addr = reinterpret_cast<const sockaddr*>(&addr);
    rc.sock = &sink_;
    rc.send_buf = buf;
    rc.send_buf_size = sizeof(buf);
    const size_t before = sink_.sent.size();
    EXPECT_TRUE(in->Process(rc));
    EXPECT_EQ(sink_.sent.size(), before + 1) << "exactly one answer";
    if (sink_.sent.size() != before + 1) return {0, -1};
    const std::string& a = sink_.sent.back();
    EXPECT_EQ(a.size(), 44u);
    uint16_t op = 0;
    int32_t result = 0;
    memcpy(&op, a.data() + 16, 2);
    memcpy(&result, a.data() + 40, 4);
    return {op, result};
  }

  std::set<std::string> Keys(uint16_t osd, int cf) {
    std::vector<LocalKV::KVPair> out;
    std::string start;
    bool more = false;
    EXPECT_EQ(stores_.kvs.at(osd)->GetBatch(cf, 1000, start, more, out, ""), ZarnErr_OK);
    std::set<std::string> keys;
    for (const auto& [k, v] : out) keys.insert(k);
    return keys;
  }

  // A deletion request; the messages cannot be copied, so tests fill one.
  struct Del : DelKVMsg {
    Del(uint16_t o, int32_t c, int32_t t) {
      osd = o;
      cf = c;
      type = t;
    }
  };

  size_t SstFiles(uint16_t osd) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(stores_.kvs.at(osd)->path_))
      if (e.path().extension() == ".sst") ++n;
    return n;
  }

  TestDir dir_;
  Stores stores_;
  MgrGate gate_;
  NetMessageFactory factory_;
  CaptureSink sink_;
};

// An expected answer: its opcode and result.
std::pair<uint16_t, int32_t> A(uint16_t op, int32_t result) { return {op, result}; }

std::set<std::string> Without(std::set<std::string> s, std::initializer_list<std::string> gone) {
  for (const auto& g : gone) s.erase(g);
  return s;
}

TEST_F(KvMaintenance, EachDeletionTypeOnOneOsd) {
  struct Case {
    const char* name;
    int32_t cf;
    int32_t type;
    std::string start, end, prefix, suffix;
    int32_t answer;
    std::set<std::string> left;  // in family 2 of osd 1
  } cases[] = {
      {"one key", 2, 0, "ab", "ab", "", "", 0, Without(kSeed, {"ab"})},
      {"range, end kept", 2, 0, "a", "b", "", "", 0, Without(kSeed, {"a", "ab"})},
      {"suffix", 2, 1, "", "", "", "a", 0, Without(kSeed, {"a", "ba"})},
      {"prefix", 2, 2, "", "", "b", "", 0, Without(kSeed, {"b", "ba"})},
      {"whole family, 0xFF keys too", 2, 3, "", "", "", "", 0, {}},
      {"empty family", 0, 3, "", "", "", "", 0, kSeed},
      {"undefined type", 2, 7, "a", "c", "a", "a", 0, kSeed},
      {"family 7", 7, 3, "", "", "", "", 20, kSeed},
      {"family -1", -1, 3, "", "", "", "", 20, kSeed},
      {"family 5 is for flushes only", 5, 3, "", "", "", "", 20, kSeed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row on freshly seeded keys.
    for (const auto& k : kSeed) ASSERT_EQ(stores_.kvs[1]->Put(kv::kS3Quota, k, Le64(1)), ZarnErr_OK);
    Del m(1, c.cf, c.type);
    m.start_key = c.start;
    m.end_key = c.end;
    m.prefix = c.prefix;
    m.suffix = c.suffix;
    EXPECT_EQ(Ask(m), A(OpCodes::kDelKVResp, c.answer));
    EXPECT_EQ(Keys(1, kv::kS3Quota), c.left);
    EXPECT_EQ(Keys(1, kv::kChunkState), kSeed);
    EXPECT_EQ(Keys(2, kv::kS3Quota), kSeed);
  }
}

TEST_F(KvMaintenance, EveryOsdAnswersTheFirstFailure) {
  Del m(DelKVMsg::kEveryOsd, 2, 2);
  m.prefix = "a";
  EXPECT_EQ(Ask(m), A(OpCodes::kDelKVResp, 0));
  EXPECT_EQ(Keys(1, kv::kS3Quota), Without(kSeed, {"a", "ab"}));
  EXPECT_EQ(Keys(2, kv::kS3Quota), Without(kSeed, {"a", "ab"}));

  // Osd 1 fails, osd 2 after it succeeds: the answer is osd 1's failure.
  stores_.kvs[1]->CloseDB();
  m.prefix = "b";
  EXPECT_EQ(Ask(m), A(OpCodes::kDelKVResp, static_cast<int32_t>(ZarnErr_InternalError)));
  EXPECT_EQ(Keys(2, kv::kS3Quota), Without(kSeed, {"a", "ab", "b", "ba"}));

  stores_.kvs.clear();
  EXPECT_EQ(Ask(m), A(OpCodes::kDelKVResp, 0));  // no local osd at all
}

TEST_F(KvMaintenance, AbsentOsdsAndStrangers) {
  LogCapture log(LogWarn);
  EXPECT_EQ(Ask(Del(9, 2, 3)), A(OpCodes::kDelKVResp, 1));
  EXPECT_TRUE(log.Contains("Get kv err cf=2 osd=9 err=")) << log.Text();
  EXPECT_EQ(Ask(FlushKVMsg(1, 9)), A(OpCodes::kFlushKVResp, 1));
  EXPECT_EQ(Ask(KvOpMsg(KvOpMsg::kCompactAll, 9)), A(OpCodes::kKvOpResp, 29));

  // The same requests from a node that is not a mgr change nothing.
  EXPECT_EQ(Ask(Del(1, 2, 3), "127.0.0.2"), A(OpCodes::kDelKVResp, 24));
  EXPECT_EQ(Ask(Del(0, 2, 3), "127.0.0.2"), A(OpCodes::kDelKVResp, 24));
  EXPECT_EQ(Ask(FlushKVMsg(5, 1), "127.0.0.2"), A(OpCodes::kFlushKVResp, 24));
  EXPECT_EQ(Ask(KvOpMsg(KvOpMsg::kCompactAll, 1), "127.0.0.2"), A(OpCodes::kKvOpResp, 24));
  EXPECT_EQ(Keys(1, kv::kS3Quota), kSeed);
  EXPECT_EQ(Keys(2, kv::kS3Quota), kSeed);
  EXPECT_EQ(SstFiles(1), 0u);
  EXPECT_TRUE(log.Contains("msg=DelKVMsg from=127.0.0.2:9000")) << log.Text();

  // Without a gate lent nothing is accepted.
  ProcessRegistry::Get().mgr_gate = nullptr;
  EXPECT_EQ(Ask(Del(1, 2, 3)), A(OpCodes::kDelKVResp, 24));
  EXPECT_EQ(Keys(1, kv::kS3Quota), kSeed);
}

TEST_F(KvMaintenance, Flushes) {
  struct Case {
    const char* name;
    int32_t cf;
    bool with_osd;
    int32_t answer;
    size_t new_files;  // table files written in osd 1's store
  } cases[] = {
      {"family 4", 4, true, 20, 0},
      {"family -1", -1, true, 20, 0},
      {"no osd without the feature bit", 5, false, 1, 0},
      {"one family", kv::kChunkState, true, 0, 1},
      {"all families", FlushKVMsg::kAllFamilies, true, 0, 1},  // the chunk-state one was flushed above
  };
  size_t files = SstFiles(1);
  ASSERT_EQ(files, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlushKVMsg m(c.cf, 1);
    if (!c.with_osd) m.header.featureFlags = 0;
    EXPECT_EQ(Ask(m), A(OpCodes::kFlushKVResp, c.answer));
    EXPECT_EQ(SstFiles(1), files + c.new_files);
    files = SstFiles(1);
  }
  EXPECT_EQ(SstFiles(2), 0u);
}

TEST_F(KvMaintenance, Compaction) {
  EXPECT_EQ(Ask(KvOpMsg(2, 1)), A(OpCodes::kKvOpResp, 29));
  // 65537 names osd 1 by its low 16 bits.
  EXPECT_EQ(Ask(KvOpMsg(KvOpMsg::kCompactAll, 65537)), A(OpCodes::kKvOpResp, 0));
  EXPECT_EQ(Keys(1, kv::kS3Quota), kSeed);
  // A compaction that cannot run says so.
  stores_.kvs[1]->CloseDB();
  EXPECT_EQ(Ask(KvOpMsg(KvOpMsg::kCompactAll, 1)),
            A(OpCodes::kKvOpResp, static_cast<int32_t>(ZarnErr_InternalError)));
  // Without the feature bit the osd is 0: not local.
  KvOpMsg bare;
  bare.op = KvOpMsg::kCompactAll;
  EXPECT_EQ(Ask(bare), A(OpCodes::kKvOpResp, 29));
}

}  // namespace
