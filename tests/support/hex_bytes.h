// Little-endian byte fixtures written by hand, field by field.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

struct Bytes {
  std::string b;
  Bytes& u8(uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& u16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
  Bytes& u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
  Bytes& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  Bytes& raw(std::initializer_list<uint8_t> v) {
    for (auto x : v) u8(x);
    return *this;
  }
  Bytes& zeros(size_t n) {
    b.append(n, '\0');
    return *this;
  }
  Bytes& str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    b += s;
    return u8(0);
  }
  Bytes& name16(const std::string& s) {
    b += s;
    return zeros(16 - s.size());
  }
  // A sized collection of u16 values.
  Bytes& coll16(std::initializer_list<uint16_t> v) {
    u32(static_cast<uint32_t>(8 + 2 * v.size())).u32(static_cast<uint32_t>(v.size()));
    for (auto x : v) u16(x);
    return *this;
  }
  const char* data() const { return b.data(); }
  size_t size() const { return b.size(); }
};
