// The prepared-write store over a real RocksDB store of one osd in a scratch
// directory and real temp files below a real ec directory: names, records,
// the start-up load after a restart, and what a lost record or share does.
#include "ec/ec_prep_status_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/fault_inject.h"
#include "common/local_fs.h"
#include "common/unique_fd.h"
#include "storage/kv/fault_fs.h"
#include "storage/kv/kv_test_util.h"
#include "storage/kv/osd_kv.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

constexpr uint16_t kOsd = 26;
constexpr int64_t kPrefixSecs = 0x65A0B1C2;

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

// One osd: its key-value store (reopened by Restart, as a daemon restart
// does), its ec directory with one chunk directory, and the store under
// test with a fixed clock and a counted resync mark.
class PrepStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenKV();
    ProcessRegistry::Get().osd_kv = &registry_;
    ec_dir_ = dir_ / "ec";
    ASSERT_EQ(mkdir(ec_dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((ec_dir_ + "/0").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((ec_dir_ + "/0/1").c_str(), 0755), 0);
    ec_fd_.reset(open(ec_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(ec_fd_.valid());
    NewStore();
  }
  void TearDown() override {
    FaultInject::Disarm();
    ProcessRegistry::Get().osd_kv = nullptr;
  }

  void OpenKV() {
    auto kv = std::make_shared<OsdKV>(kOsd, &registry_);
    ConfigureTestKV(*kv, dir_ / "kv", fault_.env.get());
    ASSERT_EQ(kv->OpenDB(), ZarnErr_OK);
    std::lock_guard g(registry_.mu);
    registry_.stores[kOsd] = kv;
  }
  void NewStore() {
    store_ = std::make_unique<ECPrepStatusStore>(
        [this](uint16_t osd) {
          std::lock_guard g(mu_);
          marks_.push_back(osd);
          return true;
        },
        [this] { return clock_.load(); });
  }
  // The daemon going down and coming back over the same directories.
  void Restart() {
    {
      std::lock_guard g(registry_.mu);
      registry_.stores[kOsd]->CloseDB();
      registry_.stores.erase(kOsd);
    }
    OpenKV();
    NewStore();
  }
  std::vector<uint16_t> Marks() {
    std::lock_guard g(mu_);
    return marks_;
  }
  std::string Stored(const std::string& key) {
    std::string v;
    ZarnErr err = registry_.FindOsdKV(kOsd)->Get(kv::kEcPrepareData, key, &v);
    return err == ZarnErr_OK ? v : "<" + ZarnErrToStr(err) + ">";
  }
  ECPrepShare Share(const std::string& eid, const std::string& redo_key, int64_t loff, int64_t lcnt) {
    ECPrepShare s;
    s.osd = kOsd;
    s.eid = eid;
    s.redo_key = redo_key;
    s.loff = loff;
    s.lcnt = lcnt;
    return s;
  }
  std::string TempPath(const std::string& eid, const std::string& redo_key) {
    return ec_dir_ + "/0/1/" + ECPrepStatusStore::TempFileName(eid, redo_key);
  }

  TestDir dir_;
  FaultEnv fault_;
  OneOsdRegistry registry_;
  std::map<uint16_t, std::shared_ptr<OsdKV>> parked_;
  std::string ec_dir_;
  UniqueFd ec_fd_;
  std::atomic<int64_t> clock_{kPrefixSecs};
  std::unique_ptr<ECPrepStatusStore> store_;
  std::mutex mu_;
  std::vector<uint16_t> marks_;
};

const char kRedo[] = "4096.8192.1A.65A0B1C2.0";

}  // namespace

TEST(ECPrepNames, TaskIdsRedoKeysAndTheirGrammar) {
  ECPrepStatusStore store(nullptr, [] { return kPrefixSecs; });
  EXPECT_EQ(store.GenTaskID(kOsd), "1A.65A0B1C2.0");
  EXPECT_EQ(store.GenTaskID(kOsd), "1A.65A0B1C2.1");
  EXPECT_EQ(store.GenTaskID(0xFFFF), "FFFF.65A0B1C2.0");
  for (int i = 0; i < 14; ++i) (void)store.GenTaskID(kOsd);
  EXPECT_EQ(store.GenTaskID(kOsd), "1A.65A0B1C2.10");  // upper-case hex, no leading zeros
  EXPECT_EQ(ECPrepStatusStore::GenRedoKey(4096, 8192, "1A.65A0B1C2.0"), kRedo);
  EXPECT_EQ(ECPrepStatusStore::TempFileName("0001A2B3", kRedo), ".0001A2B3.4096.8192.1A.65A0B1C2.0");

  struct Case {
    const char* text;
    bool task_id;
    bool redo_key;
  };
  const Case cases[] = {
      {"1A.65A0B1C2.0", true, false},
      {"ffff.0.abcdef0123456789", true, false},
      {"1A.65A0B1C2", false, false},
      {"1A..0", false, false},
      {".1.1", false, false},
      {"1A.65A0B1C2.0.", false, false},
      {"1A.65A0B1C2.0/..", false, false},
      {"G.1.1", false, false},
      {"1.1.00000000000000000", false, false},  // 17 digits
      {kRedo, false, true},
      {"-1.0.1A.2.3", false, true},
      {"4096.8192.1A.65A0B1C2.0/../../x", false, false},
      {"4096.x.1A.2.3", false, false},
      {"4096.8192.1A.2", false, false},
      {"4096.8192", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ECPrepStatusStore::ValidTaskID(c.text), c.task_id) << c.text;
    EXPECT_EQ(ECPrepStatusStore::ValidRedoKey(c.text), c.redo_key) << c.text;
  }
}

TEST(ECPrepNames, ConcurrentTaskIdsAreUnique) {
  ECPrepStatusStore store;
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        std::string id = store.GenTaskID(kOsd);
        std::lock_guard g(mu);
        ids.insert(id);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ids.size(), 2000u);
}

TEST(ECPrepContents, BucketsFlagsAndFirstRecordWins) {
  ECPrepStatusStoreContents c("P");
  EXPECT_EQ(ECPrepStatusStoreContents::BucketIndex("e1"), std::hash<std::string>{}("e1") & 127);
  EXPECT_TRUE(c.Bucket("e1").empty.load());
  EXPECT_FALSE(c.HasRecords("e1"));

  EXPECT_TRUE(c.Insert("e1", "0.1.1.1.1", {3, 0, 4096}));
  EXPECT_FALSE(c.Bucket("e1").empty.load());
  EXPECT_FALSE(c.Insert("e1", "0.1.1.1.1", {2, 8192, 1}));  // the first record stays
  EXPECT_TRUE(c.Insert("e1", "0.2.1.1.1", {2, 16, 8}));
  ECPrepStatusRecordContents records;
  ASSERT_TRUE(c.GetRecords("e1", &records));
  EXPECT_EQ(records, (ECPrepStatusRecordContents{{"0.1.1.1.1", {3, 0, 4096}}, {"0.2.1.1.1", {2, 16, 8}}}));

  // Another chunk of the same bucket keeps the bucket marked when e1 goes.
  std::string twin;
  for (int i = 0; twin.empty(); ++i) {
    std::string id = "t" + std::to_string(i);
    if (ECPrepStatusStoreContents::BucketIndex(id) == ECPrepStatusStoreContents::BucketIndex("e1")) twin = id;
  }
  EXPECT_TRUE(c.Insert(twin, "0.1.1.1.1", {3, 0, 1}));
  EXPECT_EQ(c.Remove("e1", "0.1.1.1.1"), 1u);
  EXPECT_TRUE(c.HasRecords("e1"));
  EXPECT_EQ(c.Remove("e1", ""), 1u);
  EXPECT_FALSE(c.HasRecords("e1"));
  EXPECT_FALSE(c.Bucket("e1").empty.load());
  EXPECT_EQ(c.Remove(twin, ""), 1u);
  EXPECT_TRUE(c.Bucket("e1").empty.load());
  EXPECT_FALSE(c.GetRecords("e1", &records));
  EXPECT_TRUE(records.empty());
}

TEST_F(PrepStoreTest, RecordsSurviveARestartAndMalformedPairsAreSkipped) {
  ASSERT_EQ(store_->AddDBRecord(Share("0001A2B3", kRedo, 0, 4096), ECRedoStatus_Prepared), ZarnErr_OK);
  ASSERT_EQ(store_->AddDBRecord(Share("0001A2B3", "0.10.1A.65A0B1C2.1", 8192, 10), ECRedoStatus_Committed),
            ZarnErr_OK);
  // A second record under the same key changes neither copy's first range
  // in memory (the put itself replaces the stored value, as the osd
  // store's put does).
  ASSERT_EQ(store_->AddDBRecord(Share("0001A2B3", kRedo, 99, 1), ECRedoStatus_Committed), ZarnErr_OK);
  EXPECT_EQ(Stored(std::string("0001A2B3:") + kRedo), "3:99:1");
  ECPrepStatusRecordContents mem;
  ASSERT_TRUE(store_->GetRecords(kOsd, "0001A2B3", &mem));
  EXPECT_EQ(mem.at(kRedo), (ECPrepStatusRecord{2, 0, 4096}));

  // Pairs no write path makes, next to good ones.
  OsdKV& kv = *registry_.FindOsdKV(kOsd);
  ASSERT_EQ(kv.Put(kv::kEcPrepareData, "nocolon", "3:0:1"), ZarnErr_OK);
  ASSERT_EQ(kv.Put(kv::kEcPrepareData, "e2:0.1.1.1.1", "3:0"), ZarnErr_OK);
  ASSERT_EQ(kv.Put(kv::kEcPrepareData, "e3:0.1.1.1.1", "3:0:4096:9"), ZarnErr_OK);
  ASSERT_EQ(kv.Put(kv::kEcPrepareData, "e4:0.1.1.1.1", " 3 : 16 ::8"), ZarnErr_OK);

  Restart();
  EXPECT_FALSE(store_->HasRecords(kOsd, "0001A2B3"));
  LogCapture log(LogInfo);
  ASSERT_EQ(store_->LoadOsd(kOsd), ZarnErr_OK);
  EXPECT_TRUE(log.Contains("Invalid prepared data key-value(nocolon-3:0:1) in db")) << log.Text();
  EXPECT_TRUE(log.Contains("Invalid prepared data key-value(e2:0.1.1.1.1-3:0) in db")) << log.Text();

  ASSERT_TRUE(store_->GetRecords(kOsd, "0001A2B3", &mem));
  EXPECT_EQ(mem, (ECPrepStatusRecordContents{{"0.10.1A.65A0B1C2.1", {3, 8192, 10}}, {kRedo, {3, 99, 1}}}));
  ASSERT_TRUE(store_->GetRecords(kOsd, "e3", &mem));
  EXPECT_EQ(mem.at("0.1.1.1.1"), (ECPrepStatusRecord{3, 0, 4096}));
  ASSERT_TRUE(store_->GetRecords(kOsd, "e4", &mem));
  EXPECT_EQ(mem.at("0.1.1.1.1"), (ECPrepStatusRecord{3, 16, 8}));
  EXPECT_FALSE(store_->HasRecords(kOsd, "e2"));
  EXPECT_FALSE(store_->HasRecords(kOsd, "nocolon"));
  EXPECT_TRUE(Marks().empty());

  // The restarted osd names its writes under a new prefix.
  clock_ = kPrefixSecs + 1;
  Restart();
  ASSERT_EQ(store_->LoadOsd(kOsd), ZarnErr_OK);
  EXPECT_EQ(store_->GenTaskID(kOsd), "1A.65A0B1C3.0");
}

TEST_F(PrepStoreTest, RecordForAnOsdWithoutEntryMakesOne) {
  EXPECT_EQ(store_->Find(kOsd), nullptr);
  ASSERT_EQ(store_->AddDBRecord(Share("e", kRedo, 0, 1), ECRedoStatus_Committed), ZarnErr_OK);
  ASSERT_NE(store_->Find(kOsd), nullptr);
  EXPECT_EQ(store_->Find(kOsd)->task_prefix(), "65A0B1C2");
  EXPECT_TRUE(store_->HasRecords(kOsd, "e"));
  EXPECT_FALSE(store_->HasRecords(kOsd + 1, "e"));
}

TEST_F(PrepStoreTest, AFailingPutKeepsTheRecordInMemoryAndMarksTheOsd) {
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::function<void()> disarm;
  };
  const Case cases[] = {
      {"the database fails its writes", [this] { fault_.fs->fail_writes = true; },
       [this] { fault_.fs->fail_writes = false; }},
      {"the osd has no store", [this] { registry_.stores.swap(parked_); },
       [this] { registry_.stores.swap(parked_); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string eid = "f" + std::to_string(n++);
    LogCapture log(LogErr);
    c.arm();
    EXPECT_NE(store_->AddDBRecord(Share(eid, kRedo, 0, 4096), ECRedoStatus_Committed), ZarnErr_OK);
    c.disarm();
    EXPECT_TRUE(store_->HasRecords(kOsd, eid));
    EXPECT_EQ(Marks().size(), static_cast<size_t>(n));
    EXPECT_EQ(Marks().back(), kOsd);
    EXPECT_TRUE(log.Contains("Failed to save ec prepared record osd=26 eid=" + eid)) << log.Text();
  }
}

TEST_F(PrepStoreTest, ReceivedShareIsSyncedToItsTempFileBeforeItsRecord) {
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  const ECPrepShare share = Share("0001A2B3", kRedo, 8192, static_cast<int64_t>(data.size()));
  const std::string path = TempPath(share.eid, kRedo);
  // A longer file of the same name (a leftover) does not lengthen the share.
  {
    std::ofstream old(path, std::ios::binary);
    old << std::string(9000, 'x');
  }
  ASSERT_EQ(store_->KeepReceivedShare(ec_fd_.get(), "0/1", share, data.data(), "fh#0001A2B3", false), ZarnErr_OK);
  EXPECT_EQ(ReadFileText(path), data);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Stored(std::string("0001A2B3:") + kRedo), "2:8192:5000");
  ECPrepStatusRecordContents mem;
  ASSERT_TRUE(store_->GetRecords(kOsd, "0001A2B3", &mem));
  EXPECT_EQ(mem.at(kRedo), (ECPrepStatusRecord{2, 8192, 5000}));

  // A share that cannot reach the disk leaves neither a file nor a record,
  // and the osd is marked instead. The fault layer fails the syncs: first
  // the file's, then the directory's.
  const std::string rules = dir_ / "rules";
  const char* syncs[] = {"op=fsync path=*/.e2.* err=EIO\n", "op=fsync path=*/0/1 err=EIO\n"};
  for (const char* rule : syncs) {
    SCOPED_TRACE(rule);
    {
      std::ofstream r(rules);
      r << rule;
    }
    FaultInject::Arm(rules);
    const size_t marks = Marks().size();
    const ECPrepShare lost = Share("e2", kRedo, 0, 100);
    EXPECT_EQ(store_->KeepReceivedShare(ec_fd_.get(), "0/1", lost, data.data(), "fh", false), ZarnErr_IoError);
    FaultInject::Disarm();
    EXPECT_EQ(access(TempPath("e2", kRedo).c_str(), F_OK), -1);
    EXPECT_FALSE(store_->HasRecords(kOsd, "e2"));
    EXPECT_EQ(Stored(std::string("e2:") + kRedo), "<DontExist>");
    EXPECT_EQ(Marks().size(), marks + 1);
  }
}

TEST_F(PrepStoreTest, EmptyOrBypassedShareGetsItsRecordWithoutAFile) {
  ASSERT_EQ(store_->KeepReceivedShare(ec_fd_.get(), "0/1", Share("z", kRedo, 0, 0), nullptr, "fh", false),
            ZarnErr_OK);
  ASSERT_EQ(store_->KeepReceivedShare(ec_fd_.get(), "0/1", Share("b", kRedo, 0, 64), nullptr, "fh", true),
            ZarnErr_OK);
  for (const char* eid : {"z", "b"}) {
    SCOPED_TRACE(eid);
    EXPECT_EQ(access(TempPath(eid, kRedo).c_str(), F_OK), -1);
    EXPECT_TRUE(store_->HasRecords(kOsd, eid));
  }
  EXPECT_EQ(Stored(std::string("z:") + kRedo), "2:0:0");
  EXPECT_EQ(Stored(std::string("b:") + kRedo), "2:0:64");
  EXPECT_TRUE(Marks().empty());
}

TEST_F(PrepStoreTest, NamesThatCouldLeaveTheChunkDirectoryAreRefused) {
  // Outside the ec directory: a link from the chunk directory's parent.
  ASSERT_EQ(mkdir((dir_ / "outside").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (ec_dir_ + "/0/link").c_str()), 0);
  struct Case {
    const char* name;
    std::string dir;
    std::string eid;
    std::string redo_key;
  };
  const Case cases[] = {
      {"eid with a slash", "0/1", "./../../../outside/x", kRedo},
      {"eid ..", "0/1", "..", kRedo},
      {"empty eid", "0/1", "", kRedo},
      {"eid with NUL", "0/1", std::string("a\0b", 3), kRedo},
      {"task id with a path", "0/1", "e", "0.1.1A.2.3/../../../../outside/x"},
      {"redo key not decimal", "0/1", "e", "a.b.1.2.3"},
      {"parent directory", "..", "e", kRedo},
      {"absolute directory", dir_ / "outside", "e", kRedo},
      {"empty component", "0//1", "e", kRedo},
      {"directory through a link", "0/link", "e", kRedo},
  };
  const std::string data(16, 'd');
  size_t marks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnErr err =
        store_->KeepReceivedShare(ec_fd_.get(), c.dir, Share(c.eid, c.redo_key, 0, 16), data.data(), "fh", false);
    EXPECT_NE(err, ZarnErr_OK);
    EXPECT_FALSE(store_->HasRecords(kOsd, c.eid));
    EXPECT_EQ(Marks().size(), ++marks);
  }
  std::vector<std::string> names;
  ASSERT_EQ(LocalFS::ReadDir(dir_ / "outside", names).err, ZarnErr_OK);
  EXPECT_TRUE(names.empty());
}

// The start-up sweep: after the load, a temp file goes unless a record of
// its chunk names its redo key; anything that is not a temp file stays, and
// so does everything of an osd whose records could not be loaded.
TEST_F(PrepStoreTest, TheStartUpSweepRemovesOnlyTempFilesNoRecordNames) {
  const std::string other = "-5.10.1A.65A0B1C2.7";
  ASSERT_EQ(store_->AddDBRecord(Share("C1", kRedo, 0, 4), ECRedoStatus_Prepared), ZarnErr_OK);
  ASSERT_EQ(store_->AddDBRecord(Share("C.2", other, 0, 4), ECRedoStatus_Committed), ZarnErr_OK);
  const std::string deep = ec_dir_ + "/0/1/a/b/c";
  std::filesystem::create_directories(deep);
  std::filesystem::create_directories(dir_ / "outside");
  struct File {
    const char* what;
    std::string path;
    bool stays;
  };
  const File files[] = {
      {"named by a record", TempPath("C1", kRedo), true},
      {"an eid with dots, named", TempPath("C.2", other), true},
      {"its chunk's other write", TempPath("C1", other), false},
      {"a chunk without records, deeper down", deep + "/" + ECPrepStatusStore::TempFileName("C9", kRedo), false},
      {"another chunk's key", TempPath("C.2", kRedo), false},
      {"a dot file of another form", ec_dir_ + "/0/1/.C1.4096.8192", true},
      {"the chunk file", ec_dir_ + "/0/1/C1", true},
      {"below a link to elsewhere", (dir_ / "outside") + "/" + ECPrepStatusStore::TempFileName("C9", kRedo),
       true},
  };
  for (const File& f : files) {
    std::ofstream(f.path) << "data";
    ASSERT_TRUE(std::filesystem::exists(f.path)) << f.what;
  }
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (ec_dir_ + "/0/link").c_str()), 0);
  // A chunk whose id reads as a temp file's name carries the EC attributes.
  const std::string chunk_like = TempPath("C7", kRedo);
  std::ofstream(chunk_like) << "chunk";
  const int64_t bs = 4096;
  ASSERT_EQ(setxattr(chunk_like.c_str(), LocalFS::kEcBlockSizeAttr, &bs, sizeof(bs), 0), 0);

  // An osd whose records cannot be read sweeps nothing.
  Restart();
  auto ec_dir = [this](uint16_t) { return UniqueFd(open(ec_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); };
  store_->LoadAll({kOsd + 1}, ec_dir);
  for (const File& f : files) EXPECT_TRUE(std::filesystem::exists(f.path)) << f.what;

  Restart();
  LogCapture log(LogInfo);
  store_->LoadAll({kOsd}, ec_dir);
  for (const File& f : files) EXPECT_EQ(std::filesystem::exists(f.path), f.stays) << f.what;
  EXPECT_TRUE(std::filesystem::exists(chunk_like));
  EXPECT_TRUE(log.Contains("Swept ec temp files osd=26 removed=3 kept=2")) << log.Text();
  // The records themselves are untouched.
  EXPECT_TRUE(store_->HasRecords(kOsd, "C1"));
  EXPECT_TRUE(store_->HasRecords(kOsd, "C.2"));
  // A second start finds nothing more to do.
  Restart();
  EXPECT_EQ(store_->LoadOsd(kOsd), ZarnErr_OK);
  EXPECT_EQ(store_->SweepTempFiles(kOsd, ec_fd_.get()), 0u);
}
