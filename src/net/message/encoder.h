// Payload writer of every message and wire record. Writes fixed-width
// little-endian values with no alignment between fields; a write that does
// not fit fails the encoder for the rest of the pass (sticky, no exception)
// while the length keeps counting, so an encoder without a buffer measures.
// A stack value used by one thread for one pass; it does not own the buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace encdec {

// A string field to write: u32 length, the bytes, a zero byte, then zero
// padding so the field (counted from its own start) is a multiple of `align`.
struct RawStringEnc {
  const char* str;
  uint32_t len;
  uint32_t align;
  RawStringEnc(const char* s, uint32_t l, uint32_t a) : str(s), len(l), align(a) {}
};

}  // namespace encdec

class Encoder;

// A record with `template <class This, class Coder> static void Encode(This,
// Coder&)` writes itself through `enc % record`.
template <class T>
concept EncodableRecord = requires(const T* p, Encoder& e) {
  T::Encode(p, e);
};

class Encoder {
 public:
  // Measuring pass: no buffer, fails on the first write, counts the length.
  Encoder() = default;
  Encoder(char* buf, uint32_t capacity) : buf_(buf), capacity_(buf ? capacity : 0) {}

  // True once a write did not fit (or the encoder never had room).
  bool Failed() const { return capacity_ == 0 || capacity_ < length_; }
  // Marks the pass failed (a record refusing to write an invalid value).
  void Fail() { capacity_ = 0; }
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return capacity_; }
  char* buffer() const { return buf_; }
  // Same as length(); the name record padding uses for both coders.
  uint32_t position() const { return length_; }

  void PutBlock(const void* src, uint64_t n) {
    if (buf_ != nullptr && static_cast<uint64_t>(length_) + n <= capacity_) {
      if (n) std::memcpy(buf_ + length_, src, n);
    } else {
      capacity_ = 0;
    }
    length_ = static_cast<uint32_t>(length_ + n);
  }

  // n zero bytes, in pieces of at most 8 bytes.
  void Skip(uint32_t n) {
    static const char kZeros[8] = {};
    while (n > 0) {
      uint32_t piece = n < 8 ? n : 8;
      PutBlock(kZeros, piece);
      n -= piece;
    }
  }

  template <class T>
  requires(std::is_integral_v<T> || std::is_enum_v<T>) Encoder& operator%(T v) {
    if constexpr (std::is_same_v<T, bool>) {
      uint8_t b = v ? 1 : 0;
      PutBlock(&b, 1);
    } else {
      // The wire is little-endian, as is every host this daemon runs on.
      static_assert(std::endian::native == std::endian::little);
      PutBlock(&v, sizeof(v));
    }
    return *this;
  }

  Encoder& operator%(const encdec::RawStringEnc& s) {
    uint32_t start = length_;
    *this % s.len;
    PutBlock(s.str, s.len);
    *this % uint8_t{0};
    PadFrom(start, s.align);
    return *this;
  }

  template <EncodableRecord R>
  Encoder& operator%(const R& rec) {
    R::Encode(&rec, *this);
    return *this;
  }

  // Containers of this system's records: lists, vectors and sets are sized
  // collections, maps counted ones (keys ascending); strings use the packed
  // string collection.
  template <class T, class A>
  Encoder& operator%(const std::vector<T, A>& c) {
    return PutSeq(c);
  }
  template <class T, class A>
  Encoder& operator%(const std::list<T, A>& c) {
    return PutSeq(c);
  }
  template <class T, class C, class A>
  Encoder& operator%(const std::set<T, C, A>& c) {
    return PutSeq(c);
  }
  template <class K, class V, class C, class A>
  Encoder& operator%(const std::map<K, V, C, A>& m) {
    PutMap(m);
    return *this;
  }

  // Sized (u32 byte size, u32 count) or counted (u32 count) collection.
  template <bool Sized, class It>
  void PutCollection(It begin, It end) {
    PutCollectionImpl<Sized>(begin, end, [this](const auto& e) { *this % e; });
  }

  // As PutCollection, each element written in record format `fmt` through its
  // record's static EncodeFmt(const T*, Encoder&, Fmt).
  template <bool Sized, class It, class Fmt>
  void PutCollectionAs(It begin, It end, Fmt fmt) {
    using T = std::remove_cvref_t<decltype(*begin)>;
    PutCollectionImpl<Sized>(begin, end, [this, fmt](const auto& e) { T::EncodeFmt(&e, *this, fmt); });
  }

  template <class M>
  void PutMap(const M& m) {
    PutCollectionImpl<false>(m.begin(), m.end(), [this](const auto& kv) {
      *this % kv.first;
      *this % kv.second;
    });
  }

  // Packed string collection: sized, each string's bytes plus one zero byte.
  template <class It>
  void PutStringCollection(It begin, It end) {
    PutCollectionImpl<true>(begin, end, [this](const std::string& s) {
      PutBlock(s.data(), s.size());
      *this % uint8_t{0};
    });
  }

  // Zero bytes up to a multiple of `align` counted from `start`.
  void PadFrom(uint32_t start, uint32_t align) {
    if (align <= 1) return;
    uint32_t r = (length_ - start) % align;
    if (r != 0) Skip(align - r);
  }

 private:
  template <class C>
  Encoder& PutSeq(const C& c) {
    if constexpr (std::is_same_v<typename C::value_type, std::string>)
      PutStringCollection(c.begin(), c.end());
    else
      PutCollection<true>(c.begin(), c.end());
    return *this;
  }

  template <bool Sized, class It, class Fn>
  void PutCollectionImpl(It begin, It end, Fn&& put) {
    char* start_buf = buf_;
    uint32_t start_cap = capacity_;
    uint32_t start = length_;
    *this % uint32_t{0};
    if constexpr (Sized) *this % uint32_t{0};
    uint32_t count = 0;
    for (It it = begin; it != end; ++it, ++count) put(*it);
    if (start_buf == nullptr) return;
    // Patch only the words the buffer held at the start: a failed pass never
    // writes outside the buffer.
    if constexpr (Sized) {
      uint32_t size = length_ - start;
      if (static_cast<uint64_t>(start) + 4 <= start_cap) std::memcpy(start_buf + start, &size, 4);
      if (static_cast<uint64_t>(start) + 8 <= start_cap) std::memcpy(start_buf + start + 4, &count, 4);
    } else {
      if (static_cast<uint64_t>(start) + 4 <= start_cap) std::memcpy(start_buf + start, &count, 4);
    }
  }

  char* buf_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
};
