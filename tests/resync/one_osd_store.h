// A real OsdStore over one osd directory (id 1) in a scratch directory, for
// the tests of the live resync bindings.
#pragma once

#include <memory>
#include <string>

#include "storage/osd/osd_store.h"
#include "support/osd_store_dirs.h"
#include "support/test_dir.h"

struct OneOsdStore {
  static constexpr uint16_t kOsd = 1;
  static constexpr uint16_t kNotLocal = 9;

  TestDir dir;
  std::string path = OsdDirOf(dir, kOsd);
  std::unique_ptr<OsdStore> store = OpenOsdStore(dir, {kOsd});
};
