// The one allocator of the S3 layer's transfer memory: download targets
// handed to callers, part buffers of uploads. Blocks are counted per process
// (tests check that every handed-out block came back). Any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace s3 {

class S3Alloc {
 public:
  static constexpr const char* kAllocationTag = "ZARN_TRANSFER";

  // Never null for n > 0 (throws std::bad_alloc like new); null for n 0.
  static char* Malloc(const char* tag, size_t n);
  static void Free(void* p);
  static int64_t LiveBlocks();
};

}  // namespace s3
