#include "storage/kv/osd_kv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "storage/kv/fault_fs.h"
#include "storage/kv/kv_test_util.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

// Stands in for the osd store: a map of local osds and a failure counter.
class TestRegistry : public OsdKVRegistry {
 public:
  std::shared_ptr<OsdKV> FindOsdKV(uint16_t osd) override {
    std::lock_guard g(mu);
    auto it = stores.find(osd);
    return it == stores.end() ? nullptr : it->second;
  }
  void OnOsdKVFailure(uint16_t osd, const rocksdb::Status&) override {
    std::lock_guard g(mu);
    ++failures[osd];
  }
  std::mutex mu;
  std::map<uint16_t, std::shared_ptr<OsdKV>> stores;
  std::map<uint16_t, int> failures;
};

class OsdKVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kv = std::make_shared<OsdKV>(kOsd, &registry_);
    ConfigureTestKV(*kv, dir_ / "kv", fault_.env.get());
    ASSERT_EQ(kv->OpenDB(), ZarnErr_OK);
    registry_.stores[kOsd] = kv;
    ProcessRegistry::Get().osd_kv = &registry_;
  }
  void TearDown() override { ProcessRegistry::Get().osd_kv = nullptr; }
  OsdKV& kv() { return *registry_.stores[kOsd]; }
  std::string Stored(const std::string& key) {
    std::string v;
    EXPECT_EQ(kv().Get(kv::kEcPrepareData, key, &v), ZarnErr_OK) << key;
    return v;
  }

  static constexpr uint16_t kOsd = 3;
  static constexpr uint16_t kRemote = 9;
  TestDir dir_;
  FaultEnv fault_;
  TestRegistry registry_;
};

TEST(OsdKVValue, DecimalTexts) {
  EXPECT_EQ(OsdKV::ECGenPreparedDataValue(3, 8192, 4096), "3:8192:4096");
  EXPECT_EQ(OsdKV::ECGenPreparedDataValue(3, 0, 4096), "3:0:4096");
  EXPECT_EQ(OsdKV::ECGenPreparedDataValue(3, 0, -1), "3:0:-1");
}

TEST(OsdKVValue, RoundTrip) {
  const std::vector<OsdKV::ECPreparedData> rows = {
      {3, 8192, 4096}, {2, 0, 1}, {3, 0, -1}, {INT64_MIN, INT64_MAX, 0}};
  for (const auto& in : rows) {
    const std::string text = OsdKV::ECGenPreparedDataValue(in.status, in.offset, in.count);
    OsdKV::ECPreparedData out{-7, -7, -7};
    ASSERT_TRUE(OsdKV::ECParsePreparedDataValue(text, &out)) << text;
    EXPECT_EQ(out.status, in.status) << text;
    EXPECT_EQ(out.offset, in.offset) << text;
    EXPECT_EQ(out.count, in.count) << text;
  }
}

// Values stored by older writers or by hand: the parser is as lenient as the
// start-up load and the status update always were, and both read it alike.
TEST(OsdKVValue, ParseLenientForms) {
  struct Row {
    const char* text;
    bool ok;
    OsdKV::ECPreparedData want;
  };
  const Row rows[] = {
      {"3: 16 :8", true, {3, 16, 8}},
      {"\t2:16:8\r\n", true, {2, 16, 8}},
      {"3:16:8:extra", true, {3, 16, 8}},
      {":3:16:8", true, {3, 16, 8}},
      {"3:x:8", true, {3, 0, 8}},
      {"3::8", false, {}},
      {"3:16", false, {}},
      {"", false, {}},
  };
  for (const Row& r : rows) {
    OsdKV::ECPreparedData out{-7, -7, -7};
    EXPECT_EQ(OsdKV::ECParsePreparedDataValue(r.text, &out), r.ok) << r.text;
    const OsdKV::ECPreparedData want = r.ok ? r.want : OsdKV::ECPreparedData{-7, -7, -7};
    EXPECT_EQ(out.status, want.status) << r.text;
    EXPECT_EQ(out.offset, want.offset) << r.text;
    EXPECT_EQ(out.count, want.count) << r.text;
  }
}

TEST_F(OsdKVTest, AddReplaceUpdate) {
  ASSERT_EQ(OsdKV::ECAddPreparedData(kOsd, "e1", "r:1", 3, 8192, 4096), ZarnErr_OK);
  EXPECT_EQ(Stored("e1:r:1"), "3:8192:4096");
  ASSERT_EQ(OsdKV::ECAddPreparedData(kOsd, "e1", "r:1", 3, 0, 1), ZarnErr_OK);
  EXPECT_EQ(Stored("e1:r:1"), "3:0:1");
  ASSERT_EQ(OsdKV::ECAddPreparedData(kOsd, "e1", "r:1", 3, 8192, 4096), ZarnErr_OK);
  ASSERT_EQ(OsdKV::ECUpdatePreparedData(kOsd, "e1", "r:1", 1), ZarnErr_OK);
  EXPECT_EQ(Stored("e1:r:1"), "1:8192:4096");

  // An absent record is not created.
  ASSERT_EQ(OsdKV::ECUpdatePreparedData(kOsd, "e1", "none", 1), ZarnErr_OK);
  std::string v;
  EXPECT_EQ(kv().Get(kv::kEcPrepareData, "e1:none", &v), ZarnErr_DontExist);

  ASSERT_EQ(kv().Put(kv::kEcPrepareData, "e2:a", "3: 16 :8"), ZarnErr_OK);
  ASSERT_EQ(OsdKV::ECUpdatePreparedData(kOsd, "e2", "a", 2), ZarnErr_OK);
  EXPECT_EQ(Stored("e2:a"), "2:16:8");

  ASSERT_EQ(kv().Put(kv::kEcPrepareData, "e3:a", "3::8"), ZarnErr_OK);
  EXPECT_EQ(OsdKV::ECUpdatePreparedData(kOsd, "e3", "a", 2), ZarnErr_InternalError);
  EXPECT_EQ(Stored("e3:a"), "3::8");
}

TEST_F(OsdKVTest, PrefixQueryRespectsTheEidBoundary) {
  ASSERT_EQ(OsdKV::ECAddPreparedData(kOsd, "7", "a", 3, 0, 1), ZarnErr_OK);
  ASSERT_EQ(OsdKV::ECAddPreparedData(kOsd, "7", "b", 3, 0, 1), ZarnErr_OK);
  ASSERT_EQ(OsdKV::ECAddPreparedData(kOsd, "70", "a", 3, 0, 1), ZarnErr_OK);
  ASSERT_EQ(OsdKV::ECAddPreparedData(kOsd, "8", "a", 3, 0, 1), ZarnErr_OK);
  std::vector<LocalKV::KVPair> out;
  ASSERT_EQ(OsdKV::ECQueryPreparedDataByPrefix(kOsd, "7", out), ZarnErr_OK);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, "7:a");
  EXPECT_EQ(out[1].first, "7:b");

  ASSERT_EQ(OsdKV::ECDeletePreparedData(kOsd, "7"), ZarnErr_OK);
  out.clear();
  ASSERT_EQ(OsdKV::ECQueryPreparedDataAll(kOsd, out), ZarnErr_OK);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, "70:a");
  ASSERT_EQ(OsdKV::ECDeletePreparedData(kOsd, "70", "a"), ZarnErr_OK);
  ASSERT_EQ(OsdKV::ECDeletePreparedData(kOsd, "70", "a"), ZarnErr_OK);  // absent: still OK
}

TEST_F(OsdKVTest, AllRecordsInPagesAppendedInKeyOrder) {
  constexpr int kN = 45000;
  std::vector<LocalKV::KVPair> pairs;
  for (int i = 0; i < kN; ++i) pairs.emplace_back(fmt::format("e{:05}:r", i), "3:0:1");
  ASSERT_EQ(OsdKV::WriteBatch(kOsd, kv::kEcPrepareData, pairs), ZarnErr_OK);
  std::vector<LocalKV::KVPair> out = {{"held", "before"}};
  ASSERT_EQ(OsdKV::ECQueryPreparedDataAll(kOsd, out), ZarnErr_OK);
  ASSERT_EQ(out.size(), static_cast<size_t>(kN) + 1);
  EXPECT_EQ(out[0].first, "held");
  for (int i = 0; i < kN; ++i) ASSERT_EQ(out[i + 1].first, pairs[i].first);
}

TEST_F(OsdKVTest, PrefixQueryAtThePageBoundary) {
  for (int n : {20000, 20001}) {
    std::vector<LocalKV::KVPair> pairs;
    const std::string eid = fmt::format("eid{}", n);
    for (int i = 0; i < n; ++i) pairs.emplace_back(fmt::format("{}:{:06}", eid, i), "3:0:1");
    pairs.emplace_back(eid + "0:after", "3:0:1");  // the next eid in key order
    ASSERT_EQ(OsdKV::WriteBatch(kOsd, kv::kEcPrepareData, pairs), ZarnErr_OK);
    std::string start;
    bool more = true;
    int passes = 0;
    std::vector<LocalKV::KVPair> out;
    while (more) {
      ASSERT_EQ(kv().GetBatchByPrefix(kv::kEcPrepareData, OsdKV::kPageLimit, eid + ":", start, more, out),
                ZarnErr_OK);
      ++passes;
    }
    EXPECT_EQ(passes, n == 20000 ? 1 : 2);
    EXPECT_EQ(out.size(), static_cast<size_t>(n));
    out.clear();
    ASSERT_EQ(OsdKV::ECQueryPreparedDataByPrefix(kOsd, eid, out), ZarnErr_OK);
    EXPECT_EQ(out.size(), static_cast<size_t>(n));
  }
}

TEST_F(OsdKVTest, OsdThatIsNotLocal) {
  std::vector<LocalKV::KVPair> out = {{"keep", "me"}};
  // Writes that would be dropped are reported, not answered with success.
  EXPECT_EQ(OsdKV::ECAddPreparedData(kRemote, "e", "r", 3, 0, 1), ZarnErr_UnknownOsd);
  EXPECT_EQ(OsdKV::ECUpdatePreparedData(kRemote, "e", "r", 1), ZarnErr_UnknownOsd);
  EXPECT_EQ(OsdKV::WriteBatch(kRemote, kv::kChunkState, {{"k", "v"}}), ZarnErr_UnknownOsd);
  EXPECT_EQ(OsdKV::WriteBatch(kRemote, kv::kChunkState, {}), ZarnErr_OK);
  EXPECT_EQ(OsdKV::ECDeletePreparedData(kRemote, "e", "r"), ZarnErr_OK);
  EXPECT_EQ(OsdKV::ECDeletePreparedData(kRemote, "e"), ZarnErr_OK);
  EXPECT_EQ(OsdKV::ECQueryPreparedDataByPrefix(kRemote, "e", out), ZarnErr_OK);
  EXPECT_EQ(OsdKV::ECQueryPreparedDataAll(kRemote, out), ZarnErr_OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, "keep");
  EXPECT_EQ(OsdKV::WriteBatch(kOsd, kv::kChunkState, {}), ZarnErr_OK);
}

TEST_F(OsdKVTest, FailureGoesToTheOwner) {
  fault_.fs->fail_writes = true;
  EXPECT_NE(OsdKV::ECDeletePreparedData(kOsd, "e", "r"), ZarnErr_OK);
  fault_.fs->fail_writes = false;
  EXPECT_EQ(registry_.failures[kOsd], 1);
}

}  // namespace
