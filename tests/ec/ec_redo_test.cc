// The local redo of prepared EC writes over a real RocksDB store of one osd
// and real chunk and temp files below a real ec directory: the in-flight
// set, the status of a chunk, replay and drop of status 2 and 3 records,
// what is left when a write cannot be replayed or the chunk cannot be
// synced, and names from the wire that must not reach other files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "common/fault_inject.h"
#include "common/local_fs.h"
#include "common/unique_fd.h"
#include "ec/ec_io_helper.h"
#include "storage/chunk/chunk_range_lock_store.h"
#include "storage/kv/fault_fs.h"
#include "storage/kv/kv_test_util.h"
#include "storage/kv/osd_kv.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

constexpr uint16_t kOsd = 26;
const std::string kEid = "E1";
const std::string kDir = "0/1";
// Chunk range "off.cnt" then the task id; the end of file each names is
// off + cnt.
const std::string kK1 = "100000.4096.1A.5.0";  // end 104096
const std::string kK2 = "200000.10.1A.5.1";  // end 200010
const std::string kK3 = "50000.10.1A.5.2";  // end 50010

class OneOsdRegistry : public OsdKVRegistry {
 public:
  std::shared_ptr<OsdKV> FindOsdKV(uint16_t osd) override {
    std::lock_guard g(mu);
    auto it = stores.find(osd);
    return it == stores.end() ? nullptr : it->second;
  }
  void OnOsdKVFailure(uint16_t, const rocksdb::Status&) override {}
  std::mutex mu;
  std::map<uint16_t, std::shared_ptr<OsdKV>> stores;
};

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// One osd with its key-value store, its ec directory holding chunk E1 in
// 0/1, a canary file beside the osd's directory, and the redo env.
class RedoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kv = std::make_shared<OsdKV>(kOsd, &registry_);
    ConfigureTestKV(*kv, dir_ / "kv", fault_.env.get());
    ASSERT_EQ(kv->OpenDB(), ZarnErr_OK);
    registry_.stores[kOsd] = kv;
    ProcessRegistry::Get().osd_kv = &registry_;
    osd_dir_ = dir_ / "osd";
    ec_dir_ = osd_dir_ + "/ec";
    for (const std::string& d : {osd_dir_, ec_dir_, ec_dir_ + "/0", ec_dir_ + "/0/1"})
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    ec_fd_.reset(open(ec_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(ec_fd_.valid());
    canary_ = dir_ / "canary";
    std::ofstream(canary_) << "keep";
    WriteChunk(std::string(300000, 'o'));
    env_.prep = &store_;
    env_.range_locks = &locks_;
    env_.ec_dir_fd = [this](uint16_t osd) { return osd == kOsd ? UniqueFd(dup(ec_fd_.get())) : UniqueFd(); };
  }
  void TearDown() override {
    FaultInject::Disarm();
    ProcessRegistry::Get().osd_kv = nullptr;
  }

  std::string ChunkPath() const { return ec_dir_ + "/" + kDir + "/" + kEid; }
  std::string TempPath(const std::string& key) const {
    return ec_dir_ + "/" + kDir + "/" + ECPrepStatusStore::TempFileName(kEid, key);
  }
  void WriteChunk(const std::string& text) {
    std::ofstream(ChunkPath(), std::ios::binary | std::ios::trunc) << text;
  }
  // A record as the write path leaves it: a status-2 share keeps its bytes
  // in its temp file, a status-3 share is already in the chunk file.
  void Seed(const std::string& key, ECRedoStatus status, int64_t loff, const std::string& data) {
    ECPrepShare s{kOsd, kEid, key, loff, static_cast<int64_t>(data.size())};
    if (status == ECRedoStatus_Prepared) {
      ASSERT_EQ(store_.WriteTempFile(ec_fd_.get(), kDir, s, data.data(), "fh"), ZarnErr_OK);
    }
    ASSERT_EQ(store_.AddDBRecord(s, status), ZarnErr_OK);
  }
  // Whether the key is on record, in memory and in the key-value store (the
  // two must agree).
  bool OnRecord(const std::string& key) {
    ECPrepStatusRecordContents mem;
    store_.GetRecords(kOsd, kEid, &mem);
    std::string v;
    const bool in_kv = registry_.FindOsdKV(kOsd)->Get(kv::kEcPrepareData, kEid + ":" + key, &v) == ZarnErr_OK;
    EXPECT_EQ(mem.count(key) != 0, in_kv) << key;
    return in_kv;
  }
  int64_t Eof() {
    int64_t v = -1;
    if (getxattr(ChunkPath().c_str(), LocalFS::kEcEofAttr, &v, sizeof(v)) != sizeof(v)) return -1;
    return v;
  }
  void FailFsyncOf(const std::string& pattern) {
    const std::string rules = dir_ / "rules";
    std::ofstream(rules) << "op=fsync path=" << pattern << " err=EIO\n";
    FaultInject::Arm(rules);
  }

  TestDir dir_;
  FaultEnv fault_;
  OneOsdRegistry registry_;
  ECPrepStatusStore store_{nullptr, [] { return int64_t{5}; }};
  ChunkRangeLockStore locks_;
  ECRedoEnv env_;
  std::string osd_dir_, ec_dir_, canary_;
  UniqueFd ec_fd_;
  const SettableFileAttribs times_{0, 0, 0, 1500000000, 123, 1400000000, 456};
};

}  // namespace

TEST(ECRedoInflight, OneWorkPerOsdAndChunk) {
  LogCapture log;
  EXPECT_TRUE(ECIOHelper::InsertInflight(kOsd, "c1"));
  EXPECT_FALSE(ECIOHelper::InsertInflight(kOsd, "c1"));
  EXPECT_TRUE(ECIOHelper::InsertInflight(kOsd + 1, "c1"));
  ECIOHelper::RemoveInflight(kOsd, "c1");
  EXPECT_TRUE(log.Contains("Erase inflight local_osd_id=26 eid=1A:c1 count=1"));
  EXPECT_TRUE(ECIOHelper::InsertInflight(kOsd, "c1"));
  ECIOHelper::RemoveInflight(kOsd, "c1");
  ECIOHelper::RemoveInflight(kOsd, "c1");
  EXPECT_TRUE(log.Contains("Erase inflight local_osd_id=26 eid=1A:c1 count=0"));
  ECIOHelper::RemoveInflight(kOsd + 1, "c1");
}

TEST_F(RedoTest, StatusOfAChunk) {
  bool need = true;
  ECPrepStatusRecordContents recs;
  SettableFileAttribs at;
  // No records: no redo, and the file system is not asked (the chunk need
  // not exist).
  EXPECT_EQ(ECIOHelper::GetLocalRedoStatus(env_, kOsd, "nochunk", kDir, need, recs, at), ZarnErr_OK);
  EXPECT_FALSE(need);
  EXPECT_TRUE(recs.empty());

  Seed(kK1, ECRedoStatus_Prepared, 8192, std::string(4096, 'a'));
  Seed(kK2, ECRedoStatus_Committed, 0, std::string(10, 'b'));
  ASSERT_EQ(ECIOHelper::GetLocalRedoStatus(env_, kOsd, kEid, kDir, need, recs, at), ZarnErr_OK);
  EXPECT_TRUE(need);
  EXPECT_EQ(recs, (ECPrepStatusRecordContents{{kK1, {2, 8192, 4096}}, {kK2, {3, 0, 10}}}));
  struct stat st {};
  ASSERT_EQ(stat(ChunkPath().c_str(), &st), 0);
  SettableFileAttribs want;
  want.FromStat(st);
  EXPECT_EQ(at, want);

  // Records whose chunk file is gone.
  ASSERT_EQ(unlink(ChunkPath().c_str()), 0);
  recs.clear();
  EXPECT_EQ(ECIOHelper::GetLocalRedoStatus(env_, kOsd, kEid, kDir, need, recs, at), ZarnErr_DontExist);
  EXPECT_TRUE(need);
  EXPECT_EQ(recs.size(), 2u);
  // Records of an osd whose ec directory the daemon does not hold.
  ECRedoEnv no_dir = env_;
  no_dir.ec_dir_fd = [](uint16_t) { return UniqueFd(); };
  EXPECT_EQ(ECIOHelper::GetLocalRedoStatus(no_dir, kOsd, kEid, kDir, need, recs, at), ZarnErr_UknownNode);
}

TEST_F(RedoTest, ReplayAndDropThenTheRecordsGoAndTheChunkIsSynced) {
  const std::string k1_data(4096, 'a');
  Seed(kK1, ECRedoStatus_Prepared, 8192, k1_data);  // replayed
  Seed(kK2, ECRedoStatus_Prepared, 0, std::string(10, 'b'));  // dropped
  Seed(kK3, ECRedoStatus_Committed, 20000, std::string(10, 'c'));  // already in place
  ASSERT_EQ(ECIOHelper::RedoLocalPrepareData(env_, kOsd, kEid, kDir, {{kK1, 1}, {kK2, 0}, {kK3, 1}}, times_),
            ZarnErr_OK);
  // The times first: reading the file moves its access time.
  struct stat st {};
  ASSERT_EQ(stat(ChunkPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123);
  EXPECT_EQ(st.st_atim.tv_sec, 1400000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 456);
  const std::string chunk = ReadFileText(ChunkPath());
  EXPECT_EQ(chunk.substr(8192, 4096), k1_data);
  EXPECT_EQ(chunk.substr(0, 8192), std::string(8192, 'o'));  // the dropped share never lands
  EXPECT_EQ(chunk.substr(20000, 10), std::string(10, 'o'));  // status 3 is not written again
  for (const std::string& k : {kK1, kK2, kK3}) {
    EXPECT_FALSE(OnRecord(k)) << k;
    EXPECT_FALSE(Exists(TempPath(k))) << k;
  }
  // The end that the replayed keys name, not the dropped one's.
  EXPECT_EQ(Eof(), 104096);
}

TEST_F(RedoTest, WritesThatCannotBeReplayedKeepTheirRecordsAndFailTheRedo) {
  // A short temp file: the write stays on record for a later redo, the next
  // key is still replayed, and the result says the chunk is not repaired.
  Seed(kK1, ECRedoStatus_Prepared, 8192, std::string(4096, 'a'));
  Seed(kK2, ECRedoStatus_Prepared, 0, std::string(10, 'b'));
  ASSERT_EQ(truncate(TempPath(kK1).c_str(), 100), 0);
  EXPECT_EQ(ECIOHelper::RedoLocalPrepareData(env_, kOsd, kEid, kDir, {{kK1, 1}, {kK2, 1}}, times_),
            ZarnErr_IoError);
  EXPECT_TRUE(OnRecord(kK1));
  EXPECT_TRUE(Exists(TempPath(kK1)));
  EXPECT_EQ(ReadFileText(ChunkPath()).substr(8192, 4096), std::string(4096, 'o'));
  EXPECT_EQ(ReadFileText(ChunkPath()).substr(0, 10), std::string(10, 'b'));
  EXPECT_FALSE(OnRecord(kK2));

  // A chunk file that does not reach the disk: the replayed data is in the
  // file but its record, the only trace of the write, stays.
  Seed(kK3, ECRedoStatus_Prepared, 30000, std::string(10, 'c'));
  FailFsyncOf("*/0/1/E1");
  EXPECT_EQ(ECIOHelper::RedoLocalPrepareData(env_, kOsd, kEid, kDir, {{kK3, 1}}, times_), ZarnErr_IoError);
  FaultInject::Disarm();
  EXPECT_TRUE(OnRecord(kK3));
  EXPECT_TRUE(Exists(TempPath(kK3)));
  // Replaying again is harmless and now completes.
  EXPECT_EQ(ECIOHelper::RedoLocalPrepareData(env_, kOsd, kEid, kDir, {{kK3, 1}}, times_), ZarnErr_OK);
  EXPECT_FALSE(OnRecord(kK3));
  EXPECT_EQ(ReadFileText(ChunkPath()).substr(30000, 10), std::string(10, 'c'));

  // A missing temp file ends the redo with its error.
  ASSERT_EQ(unlink(TempPath(kK1).c_str()), 0);
  EXPECT_EQ(ECIOHelper::RedoLocalPrepareData(env_, kOsd, kEid, kDir, {{kK1, 1}}, times_), ZarnErr_DontExist);
  EXPECT_TRUE(OnRecord(kK1));
}

TEST_F(RedoTest, KeysTheOsdLacksAndMissingChunks) {
  const int64_t eof_before = Eof();
  // A key the osd has no record of writes nothing and the order still
  // succeeds; the end of file is raised to what the key names, as on the
  // osds that hold the write.
  EXPECT_EQ(ECIOHelper::RedoLocalPrepareData(env_, kOsd, kEid, kDir, {{kK1, 1}, {kK2, 0}}, times_), ZarnErr_OK);
  EXPECT_EQ(ReadFileText(ChunkPath()), std::string(300000, 'o'));
  EXPECT_EQ(Eof(), std::max<int64_t>(eof_before, 104096));

  // A missing chunk file: nothing changes, not even a drop.
  Seed(kK2, ECRedoStatus_Prepared, 0, std::string(10, 'b'));
  ASSERT_EQ(unlink(ChunkPath().c_str()), 0);
  EXPECT_EQ(ECIOHelper::RedoLocalPrepareData(env_, kOsd, kEid, kDir, {{kK2, 0}}, times_), ZarnErr_DontExist);
  EXPECT_TRUE(OnRecord(kK2));
  EXPECT_TRUE(Exists(TempPath(kK2)));
  // An osd that is not here.
  EXPECT_EQ(ECIOHelper::RedoLocalPrepareData(env_, kOsd + 1, kEid, kDir, {}, times_), ZarnErr_UnknownOsd);
  EXPECT_EQ(ECIOHelper::CleanPrepareData(env_, kOsd + 1, kEid, kDir, ""), ZarnErr_UnknownOsd);
}

TEST_F(RedoTest, CleanTouchesOnlyWritesOnRecord) {
  Seed(kK1, ECRedoStatus_Prepared, 0, std::string(10, 'a'));
  Seed(kK2, ECRedoStatus_Prepared, 0, std::string(10, 'b'));
  Seed(kK3, ECRedoStatus_Committed, 0, std::string(10, 'c'));
  // A file named like a temp file but without a record is not unlinked.
  const std::string stray = "7.7.1A.5.7";
  std::ofstream(TempPath(stray)) << "x";
  EXPECT_EQ(ECIOHelper::CleanPrepareData(env_, kOsd, kEid, kDir, stray), ZarnErr_OK);
  EXPECT_TRUE(Exists(TempPath(stray)));

  // One key whose temp file is gone already still loses its records.
  ASSERT_EQ(unlink(TempPath(kK1).c_str()), 0);
  EXPECT_EQ(ECIOHelper::CleanPrepareData(env_, kOsd, kEid, kDir, kK1), ZarnErr_OK);
  EXPECT_FALSE(OnRecord(kK1));
  EXPECT_TRUE(OnRecord(kK2));
  // An empty key: every write of the chunk.
  EXPECT_EQ(ECIOHelper::CleanPrepareData(env_, kOsd, kEid, kDir, ""), ZarnErr_OK);
  EXPECT_FALSE(OnRecord(kK2));
  EXPECT_FALSE(OnRecord(kK3));
  EXPECT_FALSE(Exists(TempPath(kK2)));
  EXPECT_FALSE(store_.HasRecords(kOsd, kEid));
}

TEST_F(RedoTest, NamesFromTheWireStayInsideTheEcDirectory) {
  Seed(kK1, ECRedoStatus_Prepared, 0, std::string(10, 'a'));
  // A link inside the chunk directory pointing at the canary.
  ASSERT_EQ(symlink(canary_.c_str(), (ec_dir_ + "/0/1/L").c_str()), 0);
  struct Case {
    std::string eid, dir, key;
  };
  const Case cases[] = {
      {kEid, "..", kK1},         {kEid, "../..", kK1},      {kEid, "/tmp", kK1}, {kEid, "0/../..", kK1},
      {"..", kDir, kK1},         {"", kDir, kK1},           {"a/b", kDir, kK1},  {kEid, kDir, "/../../canary"},
      {kEid, kDir, "1.2.3/4.5"}, {kEid, kDir, "1.2.x.y.z"}, {kEid, "", kK1},     {kEid, "0//1", kK1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eid + " | " + c.dir + " | " + c.key);
    EXPECT_EQ(ECIOHelper::CleanPrepareData(env_, kOsd, c.eid, c.dir, c.key), ZarnErr_InvalidArgument);
    EXPECT_EQ(ECIOHelper::RedoLocalPrepareData(env_, kOsd, c.eid, c.dir, {{c.key, 0}}, times_),
              ZarnErr_InvalidArgument);
    bool need = false;
    ECPrepStatusRecordContents recs;
    SettableFileAttribs at;
    if (c.eid != kEid || c.dir != kDir) {
      EXPECT_EQ(ECIOHelper::GetLocalRedoStatus(env_, kOsd, c.eid, c.dir, need, recs, at),
                ZarnErr_InvalidArgument);
    }
  }
  // A well-formed chunk name that is a link is not followed.
  EXPECT_NE(ECIOHelper::RedoLocalPrepareData(env_, kOsd, "L", kDir, {}, times_), ZarnErr_OK);
  EXPECT_EQ(ReadFileText(canary_), "keep");
  EXPECT_TRUE(OnRecord(kK1));
  EXPECT_TRUE(Exists(TempPath(kK1)));
}
