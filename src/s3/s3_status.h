// s3::S3Status: the one-byte result of every S3 request, with its
// conversions to ZarnErr and from an S3 error. Value type.
#pragma once

#include <cstdint>

#include "common/zarn_err.h"
#include "s3/s3_error.h"

namespace s3 {

struct [[nodiscard]] S3Status {
  enum : uint8_t {
    Ok = 0,
    LocalError = 2,
    LocalIoError = 3,
    LocalNoSpace = 4,
    S3OtherError = 128,
    S3Failed = 129,
    S3Transient = 130,
    S3ServerError = 131,
    S3Timeout = 132,
    TransferAborted = 133,
    S3NotFound = 134,
    S3InvalidRange = 135,
    EtagChanged = 136,
  };

  uint8_t value = Ok;

  constexpr S3Status() = default;
  constexpr S3Status(uint8_t v) : value(v) {}  // NOLINT: codes convert freely
  constexpr operator uint8_t() const { return value; }

  ZarnErr ToZarnErr() const;
  // The code's name ("S3NotFound"); "Unknown" for a value without one.
  const char* Name() const;
  static S3Status FromAwsS3Error(const S3Error& e);
};

}  // namespace s3
