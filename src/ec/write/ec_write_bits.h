// The numbers the two roles of the erasure-coded write share: the request's
// feature and access bits, the limits of the commit words and the one word
// the handler answers before it has anything to write with. Plain values.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/count_or_err.h"
#include "common/zarn_err.h"

namespace ec_write {

// Feature bits of the request.
inline constexpr uint16_t kSlaveBit = 0x1;
inline constexpr uint16_t kTierBypassBit = 0x2;
inline constexpr uint16_t kQuotaBit = 0x4;
inline constexpr uint16_t kProjectBit = 0x8;
inline constexpr uint16_t kNoSessionBit = 0x10;
inline constexpr uint16_t kGdsBit = 0x20;
inline constexpr uint16_t kFastCommitBit = 0x40;
inline constexpr uint16_t kS3Bit = 0x80;
// What only another storage server may ask: to be served as a slave, to
// skip the session and locks, to write at once.
inline constexpr uint16_t kPeerOnlyBits = kSlaveBit | kNoSessionBit | kFastCommitBit;
// The bits a slave's head carries over from the request.
inline constexpr uint16_t kPassedOnBits = kTierBypassBit | kQuotaBit | kProjectBit | kNoSessionBit | kS3Bit;

// Access flags of the request.
inline constexpr uint32_t kAccessReadWrite = 0x2 | 0x4;
inline constexpr uint32_t kAccessDirect = 0x20;
inline constexpr uint32_t kAccessSync = 0x40;

// Slave words in this range are negated ZarnErr values.
inline constexpr int64_t kLowestPeerErr = -43;
// A send or receive of a word slower than this is logged at info.
inline constexpr uint32_t kSlowMs = 1000;

// The answer to a client while the daemon has no chunk environment (before
// start or after stop): the failed-peer answer, as the plain write gives it
// in the same case.
inline constexpr CountOrErr kNotServing = CountOrErr::Err(ZarnErr_RpcSendFailed);

inline int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace ec_write
