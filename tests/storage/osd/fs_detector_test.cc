// The file-system detector over real osd directories and stores: the mark of
// a lost directory and how long it holds, against the resync decision that
// the state exchange runs between passes.
#include "storage/osd/fs_detector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/storage_tk_osd.h"
#include "storage/osd/osd_store.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t C = OsdConsistencyState_Clean, D = OsdConsistencyState_Dirty;

// Two osds, 1 and 2, in no group: the decision's rule for unmapped osds
// would call each clean at every exchange.
class FileSystemDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override { Build("a"); }

  // A new store over two new osd directories below `sub`.
  void Build(const std::string& sub) {
    detector_.reset();
    store_.reset();
    paths_.clear();
    for (uint16_t osd : {1, 2}) {
      const std::string p = dir_ / (sub + "/osd" + std::to_string(osd));
      fs::create_directories(p);
      ASSERT_TRUE(StorageTk::CreateOsdFormatFile(p, 3, nullptr));
      StorageTk::CreateNodeIDFile(p, "osdid", osd);
      paths_.push_back(p);
    }
    OsdStoreSettings s;
    s.osd_data_dirs = paths_[0] + "," + paths_[1];
    s.sys_root = dir_ / "sys";
    OsdStoreHooks h;
    h.force_map_download = [this] { ++forced_; };
    store_ = std::make_unique<OsdStore>(s, std::move(h));
    store_->prepareOsdDirs();
    for (uint16_t osd : {1, 2}) ASSERT_TRUE(store_->addOsdDir(osd, path(osd), nullptr, nullptr));
    detector_ = std::make_unique<FileSystemDetector>(store_.get(), nullptr);
  }

  const std::string& path(uint16_t osd) const { return paths_.at(osd - 1); }
  bool Lost(uint16_t osd) { return store_->GetOsdData(osd)->directoryLost.load(); }
  uint32_t State(uint16_t osd) {
    auto d = store_->GetOsdData(osd);
    std::shared_lock lk(store_->storeLock);
    return d->consistencyState;
  }
  // One state exchange: the mgr reports both osds up in `reported`; the
  // decided state of `osd`.
  uint32_t Exchange(uint16_t osd, uint32_t reported = C) {
    OsdStore::OsdStateMap report, decided;
    for (uint16_t o : {1, 2})
      report.emplace(o, CombinedOsdState(OsdReachState_Up, static_cast<OsdConsistencyState>(reported)));
    store_->DecideResync(report, decided, true);
    auto it = decided.find(osd);
    return it == decided.end() ? 99 : static_cast<uint32_t>(it->second.consistencyState);
  }

  TestDir dir_;
  std::vector<std::string> paths_;
  std::atomic<int> forced_{0};
  std::unique_ptr<OsdStore> store_;
  std::unique_ptr<FileSystemDetector> detector_;
};

// One osd's directory goes away, is replaced by look-alikes and comes back,
// one step per pass; an exchange runs after each pass. The mark holds over
// every pass while the directory is not the one the store opened, and the
// decision keeps the osd dirty meanwhile; once it is back the mark goes and
// the next exchange makes it clean. Osd 2 stays clean throughout.
TEST_F(FileSystemDetectorTest, LostDirectoryStaysMarkedUntilItIsBack) {
  const std::string p = path(1), away = p + ".away";
  struct Step {
    const char* name;
    std::function<void()> change;
    bool lost;
    uint32_t after_pass, decided;
    std::string log;  // a line of this pass
  } steps[] = {
      {"present", [] {}, false, C, C, "Success to detect filesystem osd=1"},
      {"moved away", [&] { fs::rename(p, away); }, true, D, D,
       "Lost osd directory osd=1 path=" + p + " reason=no directory"},
      {"still away", [] {}, true, D, D, "Osd directory still lost osd=1 path=" + p + " reason=no directory"},
      {"set clean by another caller",
       [&] { ASSERT_TRUE(store_->SetState(1, OsdConsistencyState_Clean, false, false)); }, true, D, D,
       "Changing osd=1 old_state=clean new_state=dirty"},
      {"an empty directory in its place", [&] { fs::create_directory(p); }, true, D, D, "reason=no format file"},
      {"a copy with every file",
       [&] {
         fs::remove(p);
         fs::copy(away, p, fs::copy_options::recursive);
       },
       true, D, D, "reason=not the directory this osd opened"},
      {"back",
       [&] {
         fs::remove_all(p);
         fs::rename(away, p);
       },
       false, D, C, "Osd directory is back osd=1 path=" + p},
      {"probed again", [] {}, false, C, C, "Success to detect filesystem osd=1"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    LogCapture log;
    FileSystemDetector::Detect(detector_.get());
    EXPECT_EQ(Lost(1), s.lost);
    EXPECT_EQ(State(1), s.after_pass);
    EXPECT_TRUE(log.Contains(s.log)) << log.Text();
    EXPECT_TRUE(log.Contains("Success to detect filesystem osd=2")) << log.Text();
    EXPECT_EQ(Exchange(1), s.decided);
    EXPECT_EQ(State(1), s.decided);
    EXPECT_EQ(Exchange(2), C);
  }
  // Forced downloads: the first mark and the clean state undone.
  EXPECT_EQ(forced_.load(), 2);
}

// What counts as lost, each from a fresh pair of osds that is clean or
// already dirty, over two passes with exchanges between: a probe file that
// alone is gone fails the probe but leaves the directory there, so the osd
// follows the decision's rules. A dirty osd is not probed, yet its lost
// directory is marked at once: unmarked, the exchange would call it clean.
TEST_F(FileSystemDetectorTest, WhatCountsAsLost) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* reason;  // null: not lost
    bool probe_fails;  // when the osd is probed at all
  } cases[] = {
      {"removed", [](const std::string& p) { fs::remove_all(p); }, "no directory", true},
      {"format file gone", [](const std::string& p) { fs::remove(p + "/format"); }, "no format file", false},
      {"osdid file gone", [](const std::string& p) { fs::remove(p + "/osdid"); }, "osdid file names osd=0",
       false},
      {"osdid of another osd",
       [](const std::string& p) {
         fs::remove(p + "/osdid");
         StorageTk::CreateNodeIDFile(p, "osdid", 9);
       },
       "osdid file names osd=9", false},
      {"probe file gone", [](const std::string& p) { fs::remove(p + "/.detector_dummy"); }, nullptr, true},
  };
  const std::string probe_failed = "Failed to detect filesystem osd=1, begin update osd state";
  int n = 0;
  for (const bool dirty : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dirty ? ", osd dirty before" : ", osd clean before"));
      Build("case" + std::to_string(++n));
      if (dirty) {
        ASSERT_TRUE(store_->SetState(1, OsdConsistencyState_Dirty, false, false));
      }
      c.damage(path(1));
      {
        LogCapture log;
        FileSystemDetector::Detect(detector_.get());
        EXPECT_EQ(State(1), D);
        EXPECT_EQ(Lost(1), c.reason != nullptr);
        if (c.reason) {
          EXPECT_TRUE(
              log.Contains(std::string("Lost osd directory osd=1 path=") + path(1) + " reason=" + c.reason))
              << log.Text();
        } else {
          EXPECT_FALSE(log.Contains("Lost osd directory")) << log.Text();
        }
        EXPECT_EQ(log.Contains(probe_failed), !dirty && c.probe_fails) << log.Text();
      }
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Exchange(1), c.reason ? D : C) << round;
        FileSystemDetector::Detect(detector_.get());
        EXPECT_EQ(Lost(1), c.reason != nullptr) << round;
      }
      EXPECT_FALSE(Lost(2));
      EXPECT_EQ(Exchange(2), C);
    }
  }
}

}  // namespace
