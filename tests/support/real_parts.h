// The real parts of the machine some tests need: an S3 server (moto, or the
// npm s3rver for the tests that can do without moto), etcd, loop devices
// with mounts in a private namespace, and private network namespaces with
// veth pairs. Without its part a test skips with the reason, unless the run
// requires that part: ZARN_REQUIRE_PARTS lists the parts a run must have
// (comma-separated: moto, s3, etcd, loop, netns; scripts/test sets it under
// CI=true, with loop and netns only where the machine allows them), and
// the test then fails with the reason instead, so a missing install shows
// as a failure rather than as a pass of nothing.
#pragma once

#include <string>

#include <gtest/gtest.h>

enum class RealPart { kMoto, kS3Store, kEtcd, kLoopDevices, kNetNamespaces };

// The part's word in ZARN_REQUIRE_PARTS.
const char* RealPartName(RealPart part);
bool RealPartRequired(RealPart part);

// Skips the running test with `why` when it is not empty; fails it instead
// when the run requires `part`. Returns from the calling function (a test
// body or SetUp) in both cases.
#define ZARN_SKIP_WITHOUT(part, why)                                                      \
  do {                                                                                    \
    const std::string zarn_why_missing_ = (why);                                          \
    if (!zarn_why_missing_.empty()) {                                                     \
      if (RealPartRequired(part))                                                         \
        GTEST_FAIL() << "the run requires " << RealPartName(part)                         \
                     << " (ZARN_REQUIRE_PARTS), which is missing: " << zarn_why_missing_; \
      GTEST_SKIP() << zarn_why_missing_;                                                  \
    }                                                                                     \
  } while (0)
