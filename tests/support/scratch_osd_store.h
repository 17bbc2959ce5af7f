// A real osd store over formatted osd directories in a scratch directory,
// for the tests of the store and of what is bound over it. Directory k is
// "osd<k>" and holds osd k when it is opened. Header only, so the support
// library stays below the osd store: the tests that use it link it already.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/storage_tk_osd.h"
#include "storage/osd/osd_store.h"
#include "support/test_dir.h"

class ScratchOsdStore {
 public:
  // Only the directories osd1..osd`count`; the store comes with open(), so
  // that a test can lay files in them first, or make hooks that find it.
  struct Unopened {};
  ScratchOsdStore(int count, Unopened) {
    for (int k = 1; k <= count; k++) {
      std::string p = dir_ / ("osd" + std::to_string(k));
      std::error_code ec;
      std::filesystem::create_directories(p, ec);
      EXPECT_FALSE(ec) << p << ": " << ec.message();
      EXPECT_TRUE(StorageTk::CreateOsdFormatFile(p, 3, nullptr)) << p;
      paths_.push_back(p);
    }
  }
  // The directories and the store over them, with the osds of `open` added.
  explicit ScratchOsdStore(int count, const std::vector<uint16_t>& open = {}, OsdStoreHooks hooks = {})
      : ScratchOsdStore(count, Unopened{}) {
    this->open(open, std::move(hooks));
  }

  // The store over every directory, prepared, and the osds of `ids` added
  // under their ids in that order; each failure fails the running test.
  // `settings` may change the store's settings first. Opening again
  // replaces the store.
  void open(const std::vector<uint16_t>& ids, OsdStoreHooks hooks = {},
            const std::function<void(OsdStoreSettings&)>& settings = {}) {
    OsdStoreSettings s;
    for (const std::string& p : paths_) s.osd_data_dirs += (s.osd_data_dirs.empty() ? "" : ",") + p;
    s.sys_root = dir_ / "sys";
    if (settings) settings(s);
    // A store opened before lets go of the directories' locks first.
    store_.reset();
    store_ = std::make_unique<OsdStore>(s, std::move(hooks));
    store_->prepareOsdDirs();
    for (uint16_t id : ids) EXPECT_TRUE(store_->addOsdDir(id, path(id), nullptr, nullptr)) << id;
  }

  OsdStore& store() { return *store_; }
  // Null until open(): for hooks made before the store that look it up at
  // each call.
  OsdStore* get() { return store_.get(); }
  // The directory of osd `k` (1-based).
  const std::string& path(int k) const { return paths_.at(static_cast<size_t>(k - 1)); }
  const TestDir& dir() const { return dir_; }

 private:
  TestDir dir_;
  std::vector<std::string> paths_;
  std::unique_ptr<OsdStore> store_;
};
