// The last-ping files of a real osd directory: what each of the eight
// operations leaves on disk, the override's end state, the refusals for a
// down or unknown osd, and reads of damaged or unreadable files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/storage_tk_osd.h"
#include "storage/osd/osd_store.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

struct LastPingDownSeam {
  static void TakeDown(OsdStore& s, uint16_t osd) {
    std::unique_lock lk(s.storeLock);
    s.downOsdMap[osd] = true;
  }
};

namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class LastPing : public ::testing::Test {
 protected:
  void SetUp() override {
    osd_ = dir_ / "osd3";
    fs::create_directories(osd_);
    ASSERT_TRUE(StorageTk::CreateOsdFormatFile(osd_, 3, nullptr));
    OsdStoreSettings s;
    s.osd_data_dirs = osd_;
    s.sys_root = dir_ / "sys";
    store_ = std::make_unique<OsdStore>(s);
    store_->prepareOsdDirs();
    bool replaced = false;
    std::string old;
    ASSERT_TRUE(store_->addOsdDir(3, osd_, &old, &replaced));
    mirror_ = osd_ + "/lastpingpeer";
    ec_ = osd_ + "/eclastping/lastping_12";
  }
  // Every file of the osd directory and of "eclastping" with its content.
  std::map<std::string, std::string> PingFiles() {
    std::map<std::string, std::string> out;
    for (const auto& d : {osd_, osd_ + "/eclastping"})
      for (const auto& e : fs::directory_iterator(d)) {
        const std::string name = e.path().filename();
        if (name.rfind("lastping", 0) == 0)
          out[e.path().string().substr(osd_.size() + 1)] = ReadFileText(e.path());
      }
    return out;
  }

  TestDir dir_;
  std::string osd_, mirror_, ec_;
  std::unique_ptr<OsdStore> store_;
};

TEST_F(LastPing, WritesHoldTheCurrentSecondAlone) {
  EXPECT_EQ(store_->ReadLastPingPeerTime(3), 0);
  bool forced = true;
  EXPECT_EQ(store_->ReadECLastPingPeerTime(3, 12, &forced), 0);
  EXPECT_FALSE(forced);

  const int64_t before = Now();
  const mode_t saved = umask(0);  // the daemon's
  store_->WriteLastPingPeerTime(3);
  store_->WriteECLastPingPeerTime(3, 12);
  umask(saved);
  const int64_t after = Now();
  for (const auto& path : {mirror_, ec_}) {
    SCOPED_TRACE(path);
    const std::string text = ReadFileText(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
    EXPECT_GE(std::stoll(text), before);
    EXPECT_LE(std::stoll(text), after);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                  fs::perms::others_read);
  }
  EXPECT_EQ(store_->ReadLastPingPeerTime(3, &forced), std::stoll(ReadFileText(mirror_)));
  EXPECT_FALSE(forced);
  EXPECT_EQ(store_->ReadECLastPingPeerTime(3, 12), std::stoll(ReadFileText(ec_)));
  // No temporary file is left beside them.
  EXPECT_EQ(PingFiles().size(), 2u);
}

// The override's end states, for the mirror file and an EC peer's file alike.
TEST_F(LastPing, OverrideLeavesOnlyTheForcedTime) {
  struct Kind {
    const char* name;
    std::string file;
    std::function<void()> write;
    std::function<ZarnErr(int64_t)> override_;
    std::function<int64_t(bool*)> read;
    std::function<void()> remove;
  } kinds[] = {
      {"mirror", mirror_, [&] { store_->WriteLastPingPeerTime(3); },
       [&](int64_t t) { return store_->OverrideLastPingPeerTime(3, t); },
       [&](bool* f) { return store_->ReadLastPingPeerTime(3, f); },
       [&] { store_->RemoveLastPingPeerTimeOverrideFile(3); }},
      {"ec", ec_, [&] { store_->WriteECLastPingPeerTime(3, 12); },
       [&](int64_t t) { return store_->OverrideECLastPingPeerTime(3, 12, t); },
       [&](bool* f) { return store_->ReadECLastPingPeerTime(3, 12, f); },
       [&] { store_->RemoveECLastPingPeerTimeOverrideFile(3, 12); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string over = k.file + ".override";
    k.write();
    bool forced = false;
    ASSERT_EQ(k.override_(1000), ZarnErr_OK);  // older than the written time
    EXPECT_FALSE(fs::exists(k.file));
    EXPECT_EQ(ReadFileText(over), "1000");
    EXPECT_EQ(k.read(&forced), 1000);
    EXPECT_TRUE(forced);

    // A shorter time over a longer one: no mixture of both texts.
    ASSERT_EQ(k.override_(5), ZarnErr_OK);
    EXPECT_EQ(ReadFileText(over), "5");
    ASSERT_EQ(k.override_(-7), ZarnErr_OK);
    EXPECT_EQ(ReadFileText(over), "-7");
    ASSERT_EQ(k.override_(0), ZarnErr_OK);
    EXPECT_EQ(ReadFileText(over), "0");

    // The next periodic write does not hide the override.
    k.write();
    EXPECT_TRUE(fs::exists(k.file));
    EXPECT_EQ(k.read(&forced), 0);
    EXPECT_TRUE(forced);

    // Removed once the resync is done: the written time shows again; a second
    // removal is silent.
    LogCapture log(LogWarn);
    k.remove();
    k.remove();
    EXPECT_FALSE(fs::exists(over));
    EXPECT_EQ(k.read(&forced), std::stoll(ReadFileText(k.file)));
    EXPECT_FALSE(forced);
    EXPECT_FALSE(log.Contains("Failed")) << log.Text();
  }
  EXPECT_EQ(PingFiles().size(), 2u);
}

TEST_F(LastPing, DownAndUnknownOsdsTouchNoFile) {
  WriteFile(mirror_, "77");
  WriteFile(ec_, "78");
  LastPingDownSeam::TakeDown(*store_, 3);
  struct Case {
    uint16_t osd;
    const char* write_line;
    const char* read_line;
    const char* override_line;
    const char* remove_line;
    const char* ec_write_line;
    const char* ec_read_line;
    const char* ec_override_line;
    const char* ec_remove_line;
  } cases[] = {
      {3, "Failed to write last ping peer file, because the osd is down. osd_id=3",
       "Failed to read last ping peer file. The osd is down. osd_id=3",
       "Failed to override last ping peer file, the osd is down. osd_id=3",
       "Failed to remove last ping peer override file. The osd is down. osd_id=3",
       "Failed to write ec last ping peer file, because the osd is down. osd_id=3 peer_osd_id=12",
       "Failed to read last ping peer file. The osd is down. osd_id=3", "Failed to override local_osd=3 is down",
       "Failed to remove ec last ping peer override file. The osd is down. local_osd_id=3 peer_osd_id=12"},
      {9, "Failed to write last mirror comm timestamp for unknown osd. osd_id=9",
       "Failed to read last mirror comm timestamp for unknown osd. osd_id=9",
       "Failed to override last mirror comm for unknown osd. osd_id=9",
       "Failed to remove last mirror comm override file for unknown osd. osd_id=9",
       "Failed to write ec last ping peer file for unknown osd. osd_id=9 peer_osd_id=12",
       "Failed to read last ping peer file for unknown osd. osd_id=9",
       "Failed to override local_osd=9 is unknown",
       "Failed to remove last ec comm override file for unknown osd. local_osd_id=9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.osd);
    LogCapture log(LogWarn);
    store_->WriteLastPingPeerTime(c.osd);
    bool forced = true;
    EXPECT_EQ(store_->ReadLastPingPeerTime(c.osd, &forced), 0);
    EXPECT_FALSE(forced);
    EXPECT_EQ(store_->OverrideLastPingPeerTime(c.osd, 1), ZarnErr_UnknownOsd);
    store_->RemoveLastPingPeerTimeOverrideFile(c.osd);
    store_->WriteECLastPingPeerTime(c.osd, 12);
    EXPECT_EQ(store_->ReadECLastPingPeerTime(c.osd, 12), 0);
    EXPECT_EQ(store_->OverrideECLastPingPeerTime(c.osd, 12, 1), ZarnErr_UnknownOsd);
    store_->RemoveECLastPingPeerTimeOverrideFile(c.osd, 12);
    for (const char* line : {c.write_line, c.read_line, c.override_line, c.remove_line, c.ec_write_line,
                             c.ec_read_line, c.ec_override_line, c.ec_remove_line})
      EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();
    EXPECT_EQ(PingFiles(),
              (std::map<std::string, std::string>{{"lastpingpeer", "77"}, {"eclastping/lastping_12", "78"}}));
  }
}

TEST_F(LastPing, ReadsOfHandWrittenAndUnreadableFiles) {
  struct Case {
    const char* content;
    int64_t want;
  } cases[] = {
      {"\n  \n# note\n 1700000000 \n5\n", 1700000000}, {"-42", -42}, {"", 0}, {"abc", 0}, {"12abc", 12},
  };
  for (const auto& c : cases) {
    WriteFile(mirror_, c.content);
    WriteFile(ec_ + ".override", c.content);
    bool forced = false;
    EXPECT_EQ(store_->ReadLastPingPeerTime(3), c.want) << c.content;
    EXPECT_EQ(store_->ReadECLastPingPeerTime(3, 12, &forced), c.want) << c.content;
    EXPECT_TRUE(forced);
  }
  // A file that cannot be read is this read's failure, not the caller's:
  // logged, answered as no time (a directory in its place fails the read).
  fs::remove(ec_ + ".override");
  fs::create_directory(ec_ + ".override");
  fs::remove(mirror_);
  fs::create_directory(mirror_);
  LogCapture log(LogWarn);
  EXPECT_EQ(store_->ReadECLastPingPeerTime(3, 12), 0);
  EXPECT_EQ(store_->ReadLastPingPeerTime(3), 0);
  EXPECT_TRUE(log.Contains("Failed to read ec last ping peer file. osd_id=3 peer_osd_id=12 err=")) << log.Text();
  EXPECT_TRUE(log.Contains("Failed to read last ping peer file. The osd is down. osd_id=3 err=")) << log.Text();
}

TEST_F(LastPing, AFailedOverrideKeepsTheFilesAsTheyWere) {
  store_->WriteLastPingPeerTime(3);
  const std::string written = ReadFileText(mirror_);
  // The override's place is taken by a non-empty directory: it cannot be
  // replaced, so the request fails and the written time stays.
  fs::create_directories(mirror_ + ".override/x");
  LogCapture log(LogErr);
  EXPECT_EQ(store_->OverrideLastPingPeerTime(3, 5), ZarnErr_UnknownOsd);
  EXPECT_TRUE(log.Contains("Failed to override timestamp for last mirror comm. osd_id=3, sys_err="))
      << log.Text();
  EXPECT_EQ(ReadFileText(mirror_), written);
  EXPECT_FALSE(fs::exists(mirror_ + ".override.tmp"));

  // The EC directory gone: the write fails with its line, nothing half made.
  fs::remove_all(osd_ + "/eclastping");
  store_->WriteECLastPingPeerTime(3, 12);
  EXPECT_TRUE(log.Contains("Failed to create timestamp file for last mirror comm. osd_id=3, sys_err="))
      << log.Text();
  EXPECT_EQ(store_->OverrideECLastPingPeerTime(3, 12, 5), ZarnErr_UnknownOsd);
  EXPECT_TRUE(log.Contains("Failed to create timestamp file local_osd=3 peer_osd=12 err=")) << log.Text();
}

}  // namespace
