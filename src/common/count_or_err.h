// The answer of a data handler: a count of bytes (zero included) or a result
// code. On the wire it is one int64_t, the count itself or the negated code;
// only ToWire and FromWire see that form, where the answer is sent or parsed.
// A plain value; any thread may use it.
#pragma once

#include <cstdint>

#include "common/zarn_err.h"

class [[nodiscard]] CountOrErr {
 public:
  constexpr CountOrErr() = default;
  // `n` must not be negative: a negative count would read back as an error.
  static constexpr CountOrErr Count(int64_t n) { return CountOrErr(n); }
  // An answer carries no OK code: the count says success, so OK is count 0.
  static constexpr CountOrErr Err(ZarnErr e) { return CountOrErr(-static_cast<int64_t>(e)); }
  // Any word a peer sent, kept as it came: a negative word is an error even
  // when it names no code we know, and it goes out again unchanged.
  static constexpr CountOrErr FromWire(int64_t word) { return CountOrErr(word); }

  constexpr int64_t ToWire() const { return word_; }
  constexpr bool ok() const { return word_ >= 0; }
  // Meaningful only when ok().
  constexpr int64_t count() const { return word_; }
  // ZarnErr_OK when ok(); InternalError for a word too low to hold a code.
  constexpr ZarnErr err() const {
    if (word_ >= 0) return ZarnErr_OK;
    return word_ < -kMaxCode ? ZarnErr_InternalError : static_cast<ZarnErr>(-word_);
  }
  // Exactly the word of Err(e).
  constexpr bool Is(ZarnErr e) const { return word_ == Err(e).word_; }

  friend constexpr bool operator==(CountOrErr a, CountOrErr b) { return a.word_ == b.word_; }

 private:
  static constexpr int64_t kMaxCode = INT32_MAX;
  constexpr explicit CountOrErr(int64_t word) : word_(word) {}
  int64_t word_ = 0;
};
