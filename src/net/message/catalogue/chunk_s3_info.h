// The S3 placement of a chunk as the chunk data messages carry it: the
// bucket record, the object fields and the offset in the object. Plain
// records owned by their message; used by the thread handling it. Each
// message writes the fields itself (the layouts differ by message and by
// feature bit), so only the bucket record has a codec here.
//
// S3BucketInfo wire form: u32 default bucket id, u32 second bucket id, u8
// state, u8 consistency; 10 bytes, no padding.
#pragma once

#include <cstdint>
#include <string>

#include "net/message/enc_dec.h"

struct S3BucketInfo {
  // Bucket states.
  static constexpr uint8_t kManuallyUp = 1;
  static constexpr uint8_t kManuallyDown = 2;
  static constexpr uint8_t kUp = 3;
  static constexpr uint8_t kDown = 4;

  uint32_t default_bucket_id = 0;
  uint32_t second_bucket_id = 0;  // 0: none
  uint8_t state = kUp;
  uint8_t consistency = 0;  // 0 clean, 1 and 2 rebuild, 3 warning

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % obj->default_bucket_id % obj->second_bucket_id % obj->state % obj->consistency;
  }
  // "(<default>=<state>/<consistency> <second>)", e.g. "(5=up/clean 0)".
  std::string ToStr() const;
};

struct FileS3Info {
  S3BucketInfo buckets;
  uint32_t ons3 = 0;  // non-zero: the chunk's data lives in S3
  uint32_t link = 0;  // bucket link id, 0 for none
  uint32_t strip = 0;  // block size of the tiered chunk
  std::string key;
  std::string etag;
  int64_t s3size = -1;  // -1: unknown

  // "(buckets={} ons3={} link={} key={} strip={} etag={} s3size={})".
  std::string ToStr() const;
};

struct ChunkS3Info {
  FileS3Info s3i;
  int64_t s3off = -1;

  // "s3i={} s3off={}".
  std::string ToStr() const;
};
