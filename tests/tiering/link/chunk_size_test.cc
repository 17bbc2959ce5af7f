#include <gtest/gtest.h>

#include <cstdint>

#include "tiering/link/bucket_link_chunk_op_msg_ex.h"

namespace {

using s3link::BucketLinkChunkOpMsgEx;

constexpr int64_t kMiB = 1 << 20;

// The size of each chunk of a file laid out in 1 MiB strips over 4 chunks,
// by the chunk's place in its stripe (partno mod the stripe chunk count).
TEST(BucketLinkChunkSize, ByPlaceInTheStripe) {
  struct Case {
    const char* name;
    int64_t fsize;
    uint64_t sizes[4];
  };
  const Case cases[] = {
      {"10 MiB", 10 * kMiB, {3 * kMiB, 3 * kMiB, 2 * kMiB, 2 * kMiB}},
      {"12 MiB: the last partial stripe is empty", 12 * kMiB, {3 * kMiB, 3 * kMiB, 3 * kMiB, 3 * kMiB}},
      {"9.5 MiB", 9 * kMiB + kMiB / 2, {3 * kMiB, 2 * kMiB + kMiB / 2, 2 * kMiB, 2 * kMiB}},
      {"less than one strip", 100, {100, 0, 0, 0}},
      {"empty", 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t j = 0; j < 4; ++j) {
      SCOPED_TRACE(j);
      EXPECT_EQ(BucketLinkChunkOpMsgEx::ChunkSizeOf(c.fsize, kMiB, 4, j, 4), c.sizes[j]);
      // partno counts parts of the whole object: strip 2 of the chunk at
      // place j is part 8 + j.
      EXPECT_EQ(BucketLinkChunkOpMsgEx::ChunkSizeOf(c.fsize, kMiB, 4, 8 + j, 4), c.sizes[j]);
    }
  }
}

}  // namespace
