#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "net/message/catalogue/chunk_s3_info.h"

namespace {

// The placement text the chunk messages and the read handler's log lines
// embed: bucket names by byte, and the i32 fields printed unsigned.
TEST(ChunkS3Info, Text) {
  struct Case {
    const char* name;
    uint32_t default_bucket, second_bucket;
    uint8_t state, consistency;
    int32_t ons3, link, strip;
    const char* key;
    const char* etag;
    int64_t s3size, s3off;
    const char* text;
  };
  const Case cases[] = {
      {"TieredChunk", 5, 0, 3, 0, 1, 0, 1048576, "ec/7/9", "abc", 4096, 0,
       "s3i=(buckets=(5=up/clean 0) ons3=1 link=0 key=ec/7/9 strip=1048576 etag=abc s3size=4096) s3off=0"},
      {"SecondBucketAndNamesByByte", 7, 4294967295u, 1, 2, 0, 3, 0, "k", "e", 0, 9,
       "s3i=(buckets=(7=ManuallyUp/rebuild 4294967295) ons3=0 link=3 key=k strip=0 etag=e s3size=0) s3off=9"},
      {"UnknownStateAndConsistency", 1, 2, 0, 9, 0, 0, 0, "", "", -1, -1,
       "s3i=(buckets=(1=unknown/unknown 2) ons3=0 link=0 key= strip=0 etag= s3size=-1) s3off=-1"},
      {"NegativeFieldsPrintUnsigned", 0, 0, 4, 3, -1, -2, INT32_MIN, "", "", -5, -6,
       "s3i=(buckets=(0=down/warning 0) ons3=4294967295 link=4294967294 key= strip=2147483648 etag= "
       "s3size=-5) s3off=-6"},
      {"ManuallyDownRebuildOne", 2, 0, 2, 1, 0, 0, 0, "", "", 0, 0,
       "s3i=(buckets=(2=ManuallyDown/rebuild 0) ons3=0 link=0 key= strip=0 etag= s3size=0) s3off=0"},
  };
  for (const Case& c : cases) {
    ChunkS3Info info;
    info.s3i.buckets.default_bucket_id = c.default_bucket;
    info.s3i.buckets.second_bucket_id = c.second_bucket;
    info.s3i.buckets.state = c.state;
    info.s3i.buckets.consistency = c.consistency;
    info.s3i.ons3 = c.ons3;
    info.s3i.link = c.link;
    info.s3i.strip = c.strip;
    info.s3i.key = c.key;
    info.s3i.etag = c.etag;
    info.s3i.s3size = c.s3size;
    info.s3off = c.s3off;
    EXPECT_EQ(info.ToStr(), c.text) << c.name;
  }
}

}  // namespace
