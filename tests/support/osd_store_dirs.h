// Real osd stores for the tests of what binds to one: formatted osd
// directories "osd<id>" under a test's scratch tree, opened under their ids.
// Header only, so the support library stays below the osd store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/storage_tk_osd.h"
#include "storage/osd/osd_store.h"
#include "support/test_dir.h"

inline std::string OsdDirOf(const TestDir& dir, uint16_t osd) { return dir / ("osd" + std::to_string(osd)); }

inline std::unique_ptr<OsdStore> OpenOsdStore(const TestDir& dir, const std::vector<uint16_t>& osds,
                                              OsdStoreHooks hooks = {}) {
  OsdStoreSettings s;
  for (uint16_t osd : osds) {
    const std::string p = OsdDirOf(dir, osd);
    std::filesystem::create_directories(p);
    EXPECT_TRUE(StorageTk::CreateOsdFormatFile(p, 3, nullptr)) << p;
    s.osd_data_dirs += (s.osd_data_dirs.empty() ? "" : ",") + p;
  }
  auto store = std::make_unique<OsdStore>(s, std::move(hooks));
  store->prepareOsdDirs();
  for (uint16_t osd : osds) EXPECT_TRUE(store->addOsdDir(osd, OsdDirOf(dir, osd), nullptr, nullptr)) << osd;
  return store;
}
