#include "net/message/catalogue/chunk_s3_info.h"

#include <fmt/format.h>

namespace {

const char* StateName(uint8_t s) {
  switch (s) {
    case S3BucketInfo::kManuallyUp: return "ManuallyUp";
    case S3BucketInfo::kManuallyDown: return "ManuallyDown";
    case S3BucketInfo::kUp: return "up";
    case S3BucketInfo::kDown: return "down";
    default: return "unknown";
  }
}

const char* ConsistencyName(uint8_t c) {
  switch (c) {
    case 0: return "clean";
    case 1:
    case 2: return "rebuild";
    case 3: return "warning";
    default: return "unknown";
  }
}

}  // namespace

std::string S3BucketInfo::ToStr() const {
  return fmt::format("({}={}/{} {})", default_bucket_id, StateName(state), ConsistencyName(consistency),
                     second_bucket_id);
}

std::string FileS3Info::ToStr() const {
  return fmt::format("(buckets={} ons3={} link={} key={} strip={} etag={} s3size={})", buckets.ToStr(), ons3,
                     link, key, strip, etag, s3size);
}

std::string ChunkS3Info::ToStr() const { return fmt::format("s3i={} s3off={}", s3i.ToStr(), s3off); }
