// The ".ecresyncing" record on a real osd directory: its bytes, what reads
// back from damaged files, and that a failed rewrite keeps the old record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "common/fault_inject.h"
#include "common/storage_tk_osd.h"
#include "storage/kv/fault_fs.h"
#include "storage/osd/osd_store.h"
#include "support/log_capture.h"
#include "support/test_dir.h"

namespace {

namespace fs = std::filesystem;

class EcResyncingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    osd_ = dir_ / "osd1";
    fs::create_directories(osd_);
    ASSERT_TRUE(StorageTk::CreateOsdFormatFile(osd_, 3, nullptr));
    OsdStoreSettings s;
    s.osd_data_dirs = osd_;
    s.kv_env = fault_.env.get();
    store_ = std::make_unique<OsdStore>(s);
    store_->prepareOsdDirs();
    ASSERT_TRUE(store_->addOsdDir(1, osd_, nullptr, nullptr));
  }
  std::string File() const { return osd_ + "/.ecresyncing"; }
  void Put(const std::string& bytes) { std::ofstream(File(), std::ios::binary) << bytes; }

  struct Read {
    int rc;
    bool found;
    uint16_t peer;
    bool full;
    int64_t ts;
  };
  Read Get(uint16_t osd = 1) {
    Read r{-1, true, 99, false, 99};
    r.rc = store_->ReadECResyncingParams(osd, r.found, r.peer, r.full, r.ts);
    return r;
  }

  TestDir dir_;
  FaultEnv fault_;
  std::string osd_;
  std::unique_ptr<OsdStore> store_;
};

TEST_F(EcResyncingTest, RecordBytesAndReadBack) {
  ASSERT_TRUE(store_->WriteECResyncingParams(1, 7, true, 5));
  std::string img = ReadFileText(File());
  ASSERT_EQ(img.size(), 35u);
  EXPECT_EQ(img[0], 1);
  EXPECT_EQ(img.substr(1, 8), std::string("\x05\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(img.substr(9, 6), std::string("\x07\0\x13\0\0\0", 6));
  EXPECT_EQ(img[34], '\0');
  EXPECT_EQ(img[19], '-');  // "YYYY-MM-DD HH:MM:SS"
  Read r = Get();
  EXPECT_EQ(std::make_tuple(r.rc, r.found, r.peer, r.full, r.ts), std::make_tuple(0, true, 7, true, int64_t{5}));
  EXPECT_FALSE(fs::exists(File() + ".tmp"));

  // Replaced whole; a negative start time and an incremental resync survive.
  ASSERT_TRUE(store_->WriteECResyncingParams(1, 300, false, -2));
  r = Get();
  EXPECT_EQ(std::make_tuple(r.rc, r.found, r.peer, r.full, r.ts), std::make_tuple(0, true, 300, false, int64_t{-2}));
  EXPECT_EQ(fs::file_size(File()), 35u);
}

TEST_F(EcResyncingTest, WhatFilesReadAs) {
  ASSERT_TRUE(store_->WriteECResyncingParams(1, 7, false, 5));
  const std::string good = ReadFileText(File());
  std::string flag2 = good;
  flag2[0] = 2;
  std::string noNul = good;
  noNul[34] = 'x';
  std::string longLen = good;
  longLen[11] = 40;
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: no file
    int rc;
    bool found;
    bool full;
  } cases[] = {
      {"no file", std::nullopt, 0, false, false},
      {"empty", std::string(), 0, false, false},
      {"flag byte 2", flag2, 0, true, true},
      {"cut in the text", good.substr(0, 25), 1, false, false},
      {"cut in the fixed part", good.substr(0, 10), 1, false, false},
      {"no NUL", noNul, 1, false, false},
      {"length past the end", longLen, 1, false, false},
      {"longer than any record", good + std::string(40, 'z'), 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(File());
    if (c.bytes) Put(*c.bytes);
    Read r = Get();
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.found, c.found);
    if (c.found) {
      EXPECT_EQ(r.full, c.full);
    }
  }
  // An osd this store does not hold.
  EXPECT_FALSE(store_->WriteECResyncingParams(4, 7, true, 0));
  EXPECT_EQ(Get(4).rc, 1);
}

// A rewrite that fails anywhere before the rename leaves the old record.
TEST_F(EcResyncingTest, FailedRewriteKeepsTheOldRecord) {
  ASSERT_TRUE(store_->WriteECResyncingParams(1, 7, true, 0));
  const std::string before = ReadFileText(File());
  for (const char* rule : {"op=write err=EIO", "op=write err=ENOSPC", "op=fsync err=EIO"}) {
    SCOPED_TRACE(rule);
    std::ofstream(dir_ / "rules") << rule << " path=" << osd_ << "/.ecresyncing.tmp\n";
    FaultInject::Arm(dir_ / "rules");
    bool ok = store_->WriteECResyncingParams(1, 9, false, 1234);
    FaultInject::Disarm();
    EXPECT_FALSE(ok);
    EXPECT_EQ(ReadFileText(File()), before);
    EXPECT_FALSE(fs::exists(File() + ".tmp"));
    Read r = Get();
    EXPECT_EQ(std::make_tuple(r.found, r.peer, r.full), std::make_tuple(true, 7, true));
  }
}

TEST_F(EcResyncingTest, PeerRequest) {
  std::vector<std::tuple<uint16_t, uint16_t, bool, int64_t, bool>> sent;
  FlagSend answer;
  OsdFlagHooks h;
  h.send_ec_resync_params = [&](uint16_t peer, uint16_t master, bool full, int64_t ts, bool cleanup) {
    sent.emplace_back(peer, master, full, ts, cleanup);
    return answer;
  };
  store_->SetFlagHooks(h);
  struct Case {
    FlagSend answer;
    bool want;
    const char* log;
  } cases[] = {
      {{FlagSend::kNoTarget, 0, 0}, false, "Failed to ref node local_osd=1 peer_osd=7"},
      {{FlagSend::kSendFailed, ZarnErr_RpcSendFailed, 3}, false, "Failed to send msg local_osd=1 peer_osd=7 err="},
      {{FlagSend::kAnswered, ZarnErr_IoError, 3}, false, "Failed to set peer resync-param local_osd=1 peer_osd=7"},
      {{FlagSend::kAnswered, 0, 3}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    answer = c.answer;
    sent.clear();
    LogCapture log;
    EXPECT_EQ(store_->SetECPeerResyncParams(1, 7, true, 42, false), c.want);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::make_tuple(7, 1, true, int64_t{42}, false));
    if (*c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
}

}  // namespace
