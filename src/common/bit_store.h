// A set of bits of adjustable size that travels inside messages (node feature
// flags, heartbeat and registration flags). A plain value: owners guard it.
//
// Wire form (u32 words, little-endian), B = num_bits / 32:
//   num_bits | reserved 0 | bits 0..31 | B-1 higher words | one 0 word if B odd
// so a record always ends on a multiple of 8 bytes; 32 bits take 16 bytes.
//
// The codec is a template over the payload coder so this folder does not
// depend on the message framework: an encoder takes `enc % uint32_t`, a
// decoder `dec % uint32_t&` plus Remaining() and Fail().
#pragma once

#include <cstdint>
#include <vector>

class BitStore {
 public:
  // Largest set accepted from the wire; far above any feature set in use and
  // small enough that a hostile count cannot force a large allocation.
  static constexpr uint32_t kMaxWireBits = 64 * 1024;

  BitStore() = default;

  uint32_t num_bits() const { return num_bits_; }
  void SetSize(uint32_t bits);
  void ClearBits();
  void SetBit(uint32_t bit, bool value);
  bool GetBit(uint32_t bit) const;
  void FreeHigherBits();
  bool operator==(const BitStore& o) const {
    return num_bits_ == o.num_bits_ && lower_bits_ == o.lower_bits_ && higher_bits_ == o.higher_bits_;
  }

  template <class Enc>
  void Encode(Enc& enc) const {
    enc % num_bits_;
    enc % uint32_t{0};
    enc % lower_bits_;
    for (uint32_t w : higher_bits_) enc % w;
    if (WordCount() % 2 == 1) enc % uint32_t{0};
  }

  // Reads a set written by Encode. A count beyond kMaxWireBits, or more words
  // than the payload holds, fails the decoder before anything is allocated.
  template <class Dec>
  void Decode(Dec& dec) {
    uint32_t n = 0;
    uint32_t reserved = 0;
    uint32_t low = 0;
    dec % n;
    dec % reserved;
    dec % low;
    uint32_t words = WordsFor(n);
    uint64_t rest = static_cast<uint64_t>(words - 1) * 4 + (words % 2 == 1 ? 4 : 0);
    if (n > kMaxWireBits || dec.Remaining() < rest) {
      dec.Fail();
      return;
    }
    SetSize(n);
    lower_bits_ = low;
    for (auto& w : higher_bits_) dec % w;
    if (words % 2 == 1) {
      uint32_t pad = 0;
      dec % pad;
    }
  }

 private:
  static uint32_t WordsFor(uint32_t bits) {
    uint32_t w = bits / 32 + (bits % 32 ? 1 : 0);
    return w == 0 ? 1 : w;
  }
  uint32_t WordCount() const { return num_bits_ / 32; }

  uint32_t num_bits_ = 32;
  uint32_t lower_bits_ = 0;
  std::vector<uint32_t> higher_bits_;
};
