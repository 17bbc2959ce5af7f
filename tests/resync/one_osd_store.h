// A real OsdStore over one osd directory (id 1) in a scratch directory, for
// the tests of the live resync bindings.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/storage_tk_osd.h"
#include "storage/osd/osd_store.h"
#include "support/test_dir.h"

struct OneOsdStore {
  static constexpr uint16_t kOsd = 1;
  static constexpr uint16_t kNotLocal = 9;

  OneOsdStore() {
    std::filesystem::create_directories(path);
    EXPECT_TRUE(StorageTk::CreateOsdFormatFile(path, 3, nullptr));
    OsdStoreSettings s;
    s.osd_data_dirs = path;
    store = std::make_unique<OsdStore>(s);
    store->prepareOsdDirs();
    EXPECT_TRUE(store->addOsdDir(kOsd, path, nullptr, nullptr));
  }

  TestDir dir;
  std::string path = dir / "osd1";
  std::unique_ptr<OsdStore> store;
};
