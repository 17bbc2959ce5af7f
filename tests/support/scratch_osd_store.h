// A real osd store over formatted osd directories in a scratch directory,
// its RocksDB behind the fault-injecting file system, for the tests of what
// is bound over the store. Header only: the tests that use it link the osd
// store already.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/storage_tk_osd.h"
#include "storage/kv/fault_fs.h"
#include "storage/osd/osd_store.h"
#include "support/test_dir.h"

class ScratchOsdStore {
 public:
  // Directories osd1..osd`count`, the store prepared over them, and the osds
  // of `open` opened under their ids (osd `k` in directory k), in that order.
  explicit ScratchOsdStore(int count, const std::vector<uint16_t>& open = {}) {
    OsdStoreSettings s;
    for (int k = 1; k <= count; k++) {
      std::string p = dir_ / ("osd" + std::to_string(k));
      std::filesystem::create_directories(p);
      EXPECT_TRUE(StorageTk::CreateOsdFormatFile(p, 3, nullptr)) << p;
      paths_.push_back(p);
      s.osd_data_dirs += (k > 1 ? "," : "") + p;
    }
    s.kv_env = fault_.env.get();
    s.sys_root = dir_ / "sys";
    store_ = std::make_unique<OsdStore>(s);
    store_->prepareOsdDirs();
    for (uint16_t id : open) {
      std::string old;
      bool replaced = false;
      EXPECT_TRUE(store_->addOsdDir(id, path(id), &old, &replaced)) << id;
    }
  }

  OsdStore& store() { return *store_; }
  // The directory of osd `k` (1-based).
  const std::string& path(int k) const { return paths_.at(static_cast<size_t>(k - 1)); }
  const TestDir& dir() const { return dir_; }

 private:
  TestDir dir_;
  FaultEnv fault_;
  std::vector<std::string> paths_;
  std::unique_ptr<OsdStore> store_;
};
