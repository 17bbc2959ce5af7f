// Down osds, the start-up wait, the standby tick, the file-system detector,
// the full flag of erasure-coded osds and the reaction to a failing store,
// over real osd directories and stores.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/process_registry.h"
#include "common/storage_tk_osd.h"
#include "storage/osd/fs_detector.h"
#include "storage/osd/osd_store.h"
#include "support/log_capture.h"
#include "support/loop_fs.h"
#include "support/real_parts.h"
#include "support/test_dir.h"

namespace {

namespace fs = std::filesystem;

// What the hooks saw.
struct Seen {
  std::mutex m;
  std::vector<std::tuple<uint32_t, uint16_t, uint32_t>> dropped;  // session, osd, type
  std::vector<std::pair<uint16_t, bool>> mount_work;
  std::atomic<int> forced{0};
  std::atomic<int> refreshed{0};
};

class OsdStoreDownTest : public ::testing::Test {
 protected:
  static constexpr int kDirs = 6;

  void SetUp() override {
    for (int i = 0; i < kDirs; ++i) {
      std::string p = dir_ / ("osd" + std::to_string(i));
      fs::create_directories(p);
      ASSERT_TRUE(StorageTk::CreateOsdFormatFile(p, 3, nullptr));
      // Directory i serves osd i: its identity file says so.
      StorageTk::CreateNodeIDFile(p, "osdid", static_cast<uint32_t>(i));
      paths_.push_back(p);
    }
  }

  std::unique_ptr<OsdStore> Make(OsdStoreHooks h = {}) {
    OsdStoreSettings s;
    for (const auto& p : paths_) s.osd_data_dirs += p + ",";
    s.sys_root = dir_ / "sys";
    s.down_wait.now_ms = [this] { return now_ms_.load(); };
    h.force_map_download = [this] { ++seen_.forced; };
    h.refresh_osd_states = [this] { ++seen_.refreshed; };
    if (!h.drop_session_files)
      h.drop_session_files = [this](uint32_t id, uint16_t osd, uint32_t type) {
        std::lock_guard lk(seen_.m);
        seen_.dropped.emplace_back(id, osd, type);
      };
    h.session_ids = [] { return std::vector<uint32_t>{7, 9}; };
    if (!h.queue_mount_work)
      h.queue_mount_work = [this](uint16_t osd, bool master) { seen_.mount_work.emplace_back(osd, master); };
    auto store = std::make_unique<OsdStore>(s, std::move(h));
    store->prepareOsdDirs();
    return store;
  }

  void ForceState(OsdStore& store, uint16_t osd, uint32_t state) {
    auto d = store.GetOsdData(osd);
    ASSERT_TRUE(d);
    std::unique_lock lk(store.storeLock);
    d->consistencyState = state;
  }
  uint32_t StateOf(OsdStore& store, uint16_t osd) {
    auto d = store.GetOsdData(osd);
    if (!d) return 99;
    std::shared_lock lk(store.storeLock);
    return d->consistencyState;
  }

  TestDir dir_;
  std::vector<std::string> paths_;
  std::atomic<uint64_t> now_ms_{1000000};
  Seen seen_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(OsdStoreDownTest, DownOsdLifecycle) {
  OsdStoreHooks h;
  h.ec_group = [](uint16_t osd) -> uint16_t { return osd == 2 ? 5 : 0; };
  auto store = Make(h);
  for (uint16_t osd : {1, 2, 3}) ASSERT_TRUE(store->addOsdDir(osd, paths_[osd], nullptr, nullptr));
  LogCapture log;

  EXPECT_TRUE(store->IsOsdCouldRemove(1));  // never marked down
  ZarnErr err = ZarnErr_InternalError;
  ASSERT_TRUE(store->AddDownOsdMap(1, err));
  EXPECT_EQ(err, ZarnErr_OK);
  EXPECT_FALSE(store->AddDownOsdMap(1, err));
  EXPECT_EQ(err, ZarnErr_AlreadyExist);
  EXPECT_TRUE(log.Contains("The osd is already added to down osd map. osd_id=1"));
  ASSERT_TRUE(store->AddDownOsdMap(2, err));
  ASSERT_TRUE(store->AddDownOsdMap(3, err));
  EXPECT_FALSE(store->IsOsdCouldRemove(1));

  // A report that does not show osd 1 down keeps its handles; osd 3 is not
  // in the report at all.
  store->ClearDownOsdSession({1, 2}, {1, 1});
  EXPECT_TRUE(seen_.dropped.empty());
  int fd = store->DupOsdFD(1, OsdFDType::kChunkFD);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);

  // Shown down: each session's files of the osd go, mirror files for the
  // plain osd and erasure-coded ones for the osd of a group, then the
  // handles and the directory lock.
  store->ClearDownOsdSession({1, 2}, {2, 2});
  using Drop = std::tuple<uint32_t, uint16_t, uint32_t>;
  EXPECT_EQ(seen_.dropped, (std::vector<Drop>{{7, 1, 1}, {9, 1, 1}, {7, 2, 3}, {9, 2, 3}}));
  EXPECT_EQ(store->DupOsdFD(1, OsdFDType::kChunkFD), -1);
  int lock = StorageTk::WorkingDirLock(paths_[1]);
  EXPECT_GE(lock, 0);
  StorageTk::WorkingDirUnlock(lock);
  EXPECT_TRUE(store->IsOsdCouldRemove(1));
  EXPECT_TRUE(log.Contains("Update osd use sect size"));

  // A second report changes nothing more.
  store->ClearDownOsdSession({1, 2}, {2, 2});
  EXPECT_EQ(seen_.dropped.size(), 4u);

  // Back up: re-opened and re-locked, checked for a full resync, forgotten.
  EXPECT_TRUE(store->RecoverDownOsd(1));
  EXPECT_TRUE(log.Contains("Add and lock osd dir. osd_id=1"));
  EXPECT_FALSE(store->IsOsdInDownMap(1));
  fd = store->DupOsdFD(1, OsdFDType::kChunkFD);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(StorageTk::WorkingDirLock(paths_[1]), -1);

  // Marked down but never reported down: forgotten without re-opening.
  EXPECT_FALSE(store->IsOsdCouldRemove(3));
  EXPECT_TRUE(store->RecoverDownOsd(3));
  EXPECT_FALSE(store->IsOsdInDownMap(3));
  EXPECT_TRUE(log.Contains("Check if full resync. osd_id=1"));
  EXPECT_TRUE(log.Contains("Check if full resync. osd_id=3"));

  // Not down, or not open here.
  EXPECT_FALSE(store->RecoverDownOsd(1));
  EXPECT_FALSE(store->RemoveDownOsdMap(1));
  EXPECT_TRUE(log.Contains("Failed to find osd in down osd map. osd_id=1"));
  ASSERT_TRUE(store->AddDownOsdMap(4, err));
  EXPECT_FALSE(store->RecoverDownOsd(4));
  EXPECT_TRUE(log.Contains("Failed to find osd in oss osd data map. osd_id=4"));
  EXPECT_TRUE(store->RemoveDownOsdMap(4));
}

TEST_F(OsdStoreDownTest, FailedReopenKeepsTheEntryForALaterTry) {
  auto store = Make();
  ASSERT_TRUE(store->addOsdDir(1, paths_[1], nullptr, nullptr));
  ZarnErr err;
  ASSERT_TRUE(store->AddDownOsdMap(1, err));
  store->ClearDownOsdSession({1}, {2});
  // Someone else holds the directory now.
  int lock = StorageTk::WorkingDirLock(paths_[1]);
  ASSERT_GE(lock, 0);
  EXPECT_FALSE(store->RecoverDownOsd(1));
  EXPECT_TRUE(store->IsOsdInDownMap(1));
  StorageTk::WorkingDirUnlock(lock);
  EXPECT_TRUE(store->RecoverDownOsd(1));
  EXPECT_FALSE(store->IsOsdInDownMap(1));
}

TEST(OsdDownWaitTest, LengthAndExpiry) {
  struct Case {
    unsigned interval, timeout;
    uint32_t wait_ms;
  } cases[] = {{0, 30, 65000}, {20, 30, 95000}, {0, 3, 11000}, {1, 0, 8000}};
  for (const auto& c : cases) {
    OsdDownWait::Settings s;
    s.interval_update_osd_states = [&c] { return c.interval; };
    s.osd_down_timeout_sec = [&c] { return c.timeout; };
    EXPECT_EQ(OsdDownWait(s).WaitMs(), c.wait_ms) << c.interval << "/" << c.timeout;
  }

  uint64_t now = 5000;
  OsdDownWait::Settings s;
  s.now_ms = [&now] { return now; };
  OsdDownWait wait(s);
  LogCapture log;
  EXPECT_FALSE(wait.OsdHasTimeout(3));  // never started
  wait.Start(3);
  now += 64999;
  EXPECT_TRUE(wait.OsdHasTimeout(3));
  EXPECT_TRUE(log.Contains("OsdDownWait timer is running osd=3 wait_time=0s"));
  now += 1;
  EXPECT_FALSE(wait.OsdHasTimeout(3));
  EXPECT_FALSE(wait.AnyWaiting());  // a passed wait is forgotten
}

TEST_F(OsdStoreDownTest, StartupWaitTakesOnlyUncleanMasters) {
  // Osd 0 is a master but id 0; 1 a mirror master; 2 a mirror slave; 3 the
  // master of an erasure-coded group; 4 a member of it; 5 a mirror master
  // that shut down cleanly.
  OsdStoreHooks h;
  h.mirror_peer_state = [](uint16_t osd) { return osd == 0 || osd == 1 || osd == 5 ? 1 : osd == 2 ? 2 : 0; };
  h.ec_group_of = [](uint16_t osd, uint16_t* master, uint16_t* k, std::vector<uint16_t>* osds) {
    if (osd != 3 && osd != 4) return false;
    *master = 3, *k = 1, *osds = {3, 4};
    return true;
  };
  auto store = Make(h);
  for (uint16_t osd = 0; osd < kDirs; ++osd) ASSERT_TRUE(store->addOsdDir(osd, paths_[osd], nullptr, nullptr));
  store->GetOsdData(5)->clean_shutdown = true;
  store->addStartupTimeout();
  std::set<uint16_t> waiting;
  for (uint16_t osd = 0; osd < kDirs; ++osd)
    if (store->osdDownWait().OsdHasTimeout(osd)) waiting.insert(osd);
  EXPECT_EQ(waiting, (std::set<uint16_t>{1, 3}));

  // A second call restarts the waits.
  now_ms_ += 60000;
  store->addStartupTimeout();
  now_ms_ += 10000;
  EXPECT_TRUE(store->osdDownWait().OsdHasTimeout(1));
  now_ms_ += 55000;
  EXPECT_FALSE(store->osdDownWait().OsdHasTimeout(1));
}

TEST_F(OsdStoreDownTest, StandbyTickPasses) {
  // View: 1 master and 2 standby of group 10, 3 master and 9 (not local)
  // standby of group 11.
  std::atomic<bool> throw_for_1{false};
  OsdStoreHooks h;
  h.standby_state = [&](uint16_t osd, uint16_t) {
    if (osd == 1 && throw_for_1) throw std::runtime_error("map::at");
    return osd == 1 || osd == 3 ? 1 : 2;
  };
  // Osd 2 changes its mount state, the others not.
  h.check_mount_state = [](uint16_t osd, bool, bool* change) {
    *change = osd == 2;
    return true;
  };
  auto store = Make(h);
  for (uint16_t osd : {1, 2, 3}) ASSERT_TRUE(store->addOsdDir(osd, paths_[osd], nullptr, nullptr));
  store->syncStandbyGroupMap({10, 11}, {1, 3}, {2, 9});
  EXPECT_EQ(store->tick_counts.load(), 4);
  store->tick_counts.store(0);
  LogCapture log;

  // Before any download: the fail-safe pass, every local osd of the view as a slave.
  store->tickCount();
  using Work = std::vector<std::pair<uint16_t, bool>>;
  EXPECT_EQ(seen_.mount_work, (Work{{1, false}, {2, false}, {3, false}}));
  EXPECT_EQ(store->tick_counts.load(), 0);
  EXPECT_TRUE(log.Contains("TickCount called"));

  // Fresh view: four normal passes, then the fail-safe again.
  store->tick_counts.store(4);
  ForceState(*store, 1, OsdConsistencyState_Warning);
  ForceState(*store, 2, OsdConsistencyState_Warning);
  seen_.mount_work.clear();
  store->tickCount();
  EXPECT_EQ(store->tick_counts.load(), 3);
  EXPECT_TRUE(log.Contains("tick_counts=3"));
  // The standby in warning is set clean and the exchange forced; the master is left.
  EXPECT_EQ(StateOf(*store, 2), OsdConsistencyState_Clean);
  EXPECT_EQ(StateOf(*store, 1), OsdConsistencyState_Warning);
  EXPECT_EQ(seen_.refreshed.load(), 1);
  EXPECT_EQ(seen_.mount_work, (Work{{2, false}}));
  EXPECT_TRUE(log.Contains("Found slave"));

  // One osd's failure leaves the others ticked.
  throw_for_1 = true;
  ForceState(*store, 2, OsdConsistencyState_Warning);
  store->tickCount();
  EXPECT_EQ(StateOf(*store, 2), OsdConsistencyState_Clean);
  EXPECT_TRUE(log.Contains("Failed to tick standby osd. osd_id=1"));
  throw_for_1 = false;

  store->tickCount();
  store->tickCount();
  EXPECT_EQ(store->tick_counts.load(), 0);
  seen_.mount_work.clear();
  store->tickCount();
  EXPECT_EQ(seen_.mount_work, (Work{{1, false}, {2, false}, {3, false}}));
}

TEST_F(OsdStoreDownTest, DetectorMarksAFailingOsdDirtyOnceAndSkipsDownOnes) {
  auto store = Make();
  for (uint16_t osd : {1, 2, 3}) ASSERT_TRUE(store->addOsdDir(osd, paths_[osd], nullptr, nullptr));
  int scheduled = 0;
  FileSystemDetector detector(store.get(), [&](FileSystemDetector*) { ++scheduled; });
  LogCapture log;

  FileSystemDetector::Detect(&detector);
  EXPECT_EQ(scheduled, 1);
  for (int osd : {1, 2, 3}) EXPECT_TRUE(log.Contains(fmt::format("Success to detect filesystem osd={}", osd)));
  EXPECT_FALSE(log.Contains("Changing osd="));

  // Osd 2 loses its probe file; osd 3 too, but it is down.
  fs::remove(paths_[2] + "/.detector_dummy");
  fs::remove(paths_[3] + "/.detector_dummy");
  ZarnErr err;
  ASSERT_TRUE(store->AddDownOsdMap(3, err));
  FileSystemDetector::Detect(&detector);
  EXPECT_TRUE(log.Contains("Failed to open detect file path=" + paths_[2] + "/.detector_dummy"));
  EXPECT_TRUE(log.Contains("Failed to detect filesystem osd=2, begin update osd state"));
  EXPECT_TRUE(log.Contains("Osd has mark down no need detect. osd=3"));
  EXPECT_EQ(StateOf(*store, 2), OsdConsistencyState_Dirty);
  EXPECT_TRUE(log.Contains("Changing osd=2 old_state=clean new_state=dirty"));
  EXPECT_EQ(StateOf(*store, 3), OsdConsistencyState_Clean);
  EXPECT_EQ(seen_.forced.load(), 1);

  // Later passes skip the dirty osd.
  FileSystemDetector::Detect(&detector);
  EXPECT_TRUE(log.Contains("Current state is not clean no need detect osd=2"));
  EXPECT_EQ(Count(log.Text(), "Changing osd="), 1u);
  EXPECT_EQ(seen_.forced.load(), 1);
  EXPECT_EQ(scheduled, 3);
}

TEST_F(OsdStoreDownTest, DetectorPassOverNoOsdsOnlySchedulesTheNext) {
  auto store = Make();
  int scheduled = 0;
  FileSystemDetector detector(store.get(), [&](FileSystemDetector*) { ++scheduled; });
  FileSystemDetector::Detect(&detector);
  EXPECT_EQ(scheduled, 1);
  EXPECT_EQ(detector.DetectOneOsd(42), 0);  // no record
}

TEST_F(OsdStoreDownTest, FullFlagOfErasureCodedOsdsAndStandbyCapacity) {
  OsdStoreHooks h;
  h.ec_group = [](uint16_t osd) -> uint16_t { return osd == 1 ? 4 : 0; };
  // 1 and 3 plain, 2 standby master (mounted or not), 4 standby.
  h.standby_role = [](uint16_t osd) { return osd == 2 ? 1 : osd == 4 ? 2 : 0; };
  auto store = Make(h);
  for (uint16_t osd : {1, 2, 3, 4}) ASSERT_TRUE(store->addOsdDir(osd, paths_[osd], nullptr, nullptr));
  for (uint16_t osd : {1, 3}) {
    std::ofstream(paths_[osd] + "/free_space.override") << "0";
  }
  store->UpdateOsdCapacity();
  EXPECT_TRUE(store->CheckOsdFull(1, true));
  EXPECT_FALSE(store->CheckOsdFull(3, true));  // in no erasure-coded group
  std::list<OsdInfo> infos = store->OsdInfoList();
  ASSERT_EQ(infos.size(), 4u);
  auto it = infos.begin();
  EXPECT_EQ(it->path, paths_[1]);
  EXPECT_EQ(it->freeSize, 0);
  ++it;
  EXPECT_TRUE(it->path.empty());  // unmounted master: zeros
  EXPECT_EQ(it->totalSize, 0);
  ++it;
  EXPECT_EQ(it->path, paths_[3]);
  ++it;
  EXPECT_TRUE(it->path.empty());  // standby: zeros
  EXPECT_EQ(it->totalSize, 0);
  store->GetOsdData(2)->standbyMounted = true;
  std::list<OsdInfo> out;
  store->generateOsdInfoList({2}, out);
  EXPECT_EQ(out.front().path, paths_[2] + "/share");

  // The override gone: writable again at the next run.
  fs::remove(paths_[1] + "/free_space.override");
  store->UpdateOsdCapacity();
  EXPECT_FALSE(store->CheckOsdFull(1, true));
}

TEST_F(OsdStoreDownTest, FailingStoreSetsDirtyOnceThroughTheStateChange) {
  auto store = Make();
  ASSERT_TRUE(store->addOsdDir(1, paths_[1], nullptr, nullptr));
  LogCapture log;
  store->OnOsdKVFailure(1, rocksdb::Status::IOError("disk"));
  store->OnOsdKVFailure(1, rocksdb::Status::IOError("disk"));
  EXPECT_EQ(StateOf(*store, 1), OsdConsistencyState_Dirty);
  EXPECT_EQ(Count(log.Text(), "Changing osd=1 old_state=clean new_state=dirty"), 1u);
  EXPECT_EQ(seen_.forced.load(), 1);
  // No erasure-coded master took the override, at each failure.
  EXPECT_EQ(Count(log.Text(), "Failed to override ec ping osd=1"), 2u);
}

}  // namespace

namespace {

// A store on a small ext4 file system that fills up: the write that meets
// the full disk answers an I/O error, the osd turns dirty exactly once for
// all the failing writes, and each failure asks for the erasure-coded
// override, which nothing grants here.
TEST(OsdStoreFullDisk, FailingWritesTurnTheOsdDirtyOnce) {
  LoopFs fs(64 << 20, {"-b", "4096", "-m", "0", "-O", "^has_journal", "-N", "256", "-E", "nodiscard"});
  if (!fs.ok()) ZARN_SKIP_WITHOUT(RealPart::kLoopDevices, "no loop-mounted file system here: " + fs.why_not());
  const std::string osd = fs.root() + "/osd1";
  fs::create_directories(osd);
  ASSERT_TRUE(StorageTk::CreateOsdFormatFile(osd, 3, nullptr));
  LogCapture log(LogInfo);
  OsdStoreSettings s;
  s.osd_data_dirs = osd;
  s.kv.write_buffer_size = 1 << 20;
  std::atomic<int> forced{0};
  OsdStoreHooks h;
  h.force_map_download = [&] { ++forced; };
  auto store = std::make_unique<OsdStore>(s, std::move(h));
  store->prepareOsdDirs();
  ASSERT_TRUE(store->addOsdDir(1, osd, nullptr, nullptr));
  struct Lent {
    explicit Lent(OsdKVRegistry* r) { ProcessRegistry::Get().osd_kv = r; }
    ~Lent() { ProcessRegistry::Get().osd_kv = nullptr; }
  } lent(store.get());
  ASSERT_EQ(OsdKV::WriteBatch(1, kv::kS3Quota, {{"k0", "v"}}), ZarnErr_OK);

  // Fill the disk to the last block.
  {
    std::ofstream filler(fs.root() + "/filler", std::ios::binary);
    std::string block(1 << 16, 'f');
    for (int i = 0; i < 4096 && filler.write(block.data(), block.size()); ++i) {
    }
  }
  std::string value(64 << 10, 'v');
  ZarnErr last = ZarnErr_OK;
  for (int i = 1; i < 200 && last == ZarnErr_OK; ++i)
    last = OsdKV::WriteBatch(1, kv::kS3Quota, {{"k" + std::to_string(i), value}});
  EXPECT_EQ(last, ZarnErr_IoError);
  // Later writes fail as well; the reaction stays at one.
  EXPECT_NE(OsdKV::WriteBatch(1, kv::kS3Quota, {{"more", value}}), ZarnErr_OK);
  auto d = store->GetOsdData(1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->consistencyState, OsdConsistencyState_Dirty);
  EXPECT_EQ(Count(log.Text(), "Changing osd=1 old_state=clean new_state=dirty"), 1u) << log.Text();
  EXPECT_EQ(forced.load(), 1);
  EXPECT_GE(Count(log.Text(), "Failed to override ec ping osd=1"), 2u);
  store.reset();
}

}  // namespace
