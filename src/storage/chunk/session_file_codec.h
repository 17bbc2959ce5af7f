// Little-endian raw coder of the per-osd session file. An overflow (encoder)
// or underflow (decoder) is sticky: the capacity or the length drops to 0
// while the position keeps advancing, so one check at the end tells whether
// the whole record fitted. An encoder without a buffer only measures.
// A string is a u32 length L, L bytes and a NUL (not counted in L).
// Plain values; one thread uses one coder.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

class SessionEncoder {
 public:
  SessionEncoder() = default;  // measures only
  SessionEncoder(char* buf, uint32_t capacity) : buf_(buf), capacity_(capacity) {}

  void PutU8(uint8_t v) { PutRaw(&v, 1); }
  void PutU16(uint16_t v) { PutLE(v, 2); }
  void PutU32(uint32_t v) { PutLE(v, 4); }
  void PutI64(int64_t v) { PutLE(static_cast<uint64_t>(v), 8); }
  void PutString(const std::string& s) {
    PutU32(static_cast<uint32_t>(s.size()));
    PutRaw(s.data(), s.size());
    PutU8(0);
  }
  // Rewrites a u32 written earlier at `pos`.
  void PatchU32(uint32_t pos, uint32_t v) {
    if (buf_ == nullptr || capacity_ == 0 || pos + 4 > capacity_) return;
    for (int i = 0; i < 4; i++) buf_[pos + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }

  uint32_t length() const { return length_; }
  // True while everything written fitted (always true when measuring).
  bool ok() const { return buf_ == nullptr || capacity_ != 0; }

 private:
  void PutLE(uint64_t v, int n) {
    char b[8];
    for (int i = 0; i < n; i++) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    PutRaw(b, static_cast<size_t>(n));
  }
  void PutRaw(const void* p, size_t n) {
    if (buf_ != nullptr && capacity_ != 0) {
      if (length_ + n > capacity_) {
        capacity_ = 0;
      } else {
        memcpy(buf_ + length_, p, n);
      }
    }
    length_ += static_cast<uint32_t>(n);
  }

  char* buf_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
};

class SessionDecoder {
 public:
  SessionDecoder(const char* data, uint32_t length) : data_(data), length_(length) {}

  uint8_t GetU8() { return static_cast<uint8_t>(GetLE(1)); }
  uint16_t GetU16() { return static_cast<uint16_t>(GetLE(2)); }
  uint32_t GetU32() { return static_cast<uint32_t>(GetLE(4)); }
  int64_t GetI64() { return static_cast<int64_t>(GetLE(8)); }
  // The length is checked against the bytes left before anything is copied;
  // a missing NUL fails the decoder.
  std::string GetString() {
    uint32_t n = GetU32();
    if (!ok()) return {};
    if (static_cast<uint64_t>(n) + 1 > length_ - position_) {
      Fail();
      return {};
    }
    std::string s(data_ + position_, n);
    position_ += n;
    if (data_[position_] != '\0') Fail();
    position_++;
    return s;
  }

  void Fail() { length_ = 0; }
  bool ok() const { return length_ != 0 && position_ <= length_; }
  uint32_t position() const { return position_; }

 private:
  uint64_t GetLE(uint32_t n) {
    if (!ok() || n > length_ - position_) {
      Fail();
      position_ += n;
      return 0;
    }
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; i++)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[position_ + i])) << (8 * i);
    position_ += n;
    return v;
  }

  const char* data_;
  uint32_t length_;
  uint32_t position_ = 0;
};
