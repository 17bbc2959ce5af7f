// A real OsdStore over one osd directory (id 1) in a scratch directory, for
// the tests of the live resync bindings.
#pragma once

#include <cstdint>

#include "support/scratch_osd_store.h"

struct OneOsdStore : ScratchOsdStore {
  static constexpr uint16_t kOsd = 1;
  static constexpr uint16_t kNotLocal = 9;

  OneOsdStore() : ScratchOsdStore(1, {kOsd}) {}
};
