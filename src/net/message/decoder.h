// Payload reader of every message and wire record. Reads fixed-width
// little-endian values; a read past the payload fails the decoder for the
// rest of the pass (sticky, no exception) while the position keeps counting,
// so a whole record is read without checks and tested once at the end.
// Every count and length from the wire is checked against the bytes left
// before anything is allocated. A stack value used by one thread for one
// pass; it does not own the payload.
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace encdec {

// A string field read into an owned string (empty when the field failed).
struct StdString {
  std::string* str;
  uint32_t align;
  StdString(std::string* s, uint32_t a) : str(s), align(a) {}
};

// A string field read as a view into the payload: the characters stay where
// they are and are terminated by the field's zero byte. The view is valid
// only while the receive buffer lives, and only when the whole decode worked.
struct RawStringDec {
  const char** str;
  uint32_t* len;
  uint32_t align;
  RawStringDec(const char** s, uint32_t* l, uint32_t a) : str(s), len(l), align(a) {}
};

}  // namespace encdec

class Decoder;

template <class T>
concept DecodableRecord = requires(T* p, Decoder& d) {
  T::Encode(p, d);
};

class Decoder {
 public:
  Decoder(const char* data, uint32_t total) : data_(data), total_(data ? total : 0) {}

  // The success test of a whole decode: never failed, never read past the end.
  bool Ok() const { return total_ != 0 && position_ <= total_; }
  bool Failed() const { return !Ok(); }
  void Fail() { total_ = 0; }
  // Bytes not yet read (0 once failed).
  uint64_t Remaining() const { return Ok() ? total_ - position_ : 0; }
  uint32_t position() const { return position_; }
  uint32_t total() const { return total_; }
  const char* data() const { return data_; }

  void GetBlock(void* dst, uint64_t n) {
    if (Ok() && static_cast<uint64_t>(position_) + n <= total_) {
      if (n) std::memcpy(dst, data_ + position_, n);
    } else {
      total_ = 0;
    }
    position_ = static_cast<uint32_t>(position_ + n);
  }

  // Moves over n bytes; fails when that passes the end.
  void Advance(uint64_t n) {
    if (!Ok() || static_cast<uint64_t>(position_) + n > total_) total_ = 0;
    position_ = static_cast<uint32_t>(position_ + n);
  }

  template <class T>
  requires(std::is_integral_v<T> || std::is_enum_v<T>) Decoder& operator%(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      uint8_t b = 0;
      GetBlock(&b, 1);
      if (Ok()) v = b != 0;
    } else {
      T tmp{};
      GetBlock(&tmp, sizeof(tmp));
      if (Ok()) v = tmp;
    }
    return *this;
  }

  Decoder& operator%(const encdec::StdString& s) {
    const char* p = nullptr;
    uint32_t len = 0;
    if (ReadStringField(&p, &len, s.align))
      s.str->assign(p, len);
    else
      s.str->clear();
    return *this;
  }

  Decoder& operator%(const encdec::RawStringDec& s) {
    const char* p = nullptr;
    uint32_t len = 0;
    if (ReadStringField(&p, &len, s.align)) {
      *s.str = p;
      *s.len = len;
    } else {
      *s.str = "";
      *s.len = 0;
    }
    return *this;
  }

  template <DecodableRecord R>
  Decoder& operator%(R& rec) {
    R::Encode(&rec, *this);
    return *this;
  }

  template <class T, class A>
  Decoder& operator%(std::vector<T, A>& c) {
    return GetSeq(c);
  }
  template <class T, class A>
  Decoder& operator%(std::list<T, A>& c) {
    return GetSeq(c);
  }
  template <class T, class C, class A>
  Decoder& operator%(std::set<T, C, A>& c) {
    return GetSeq(c);
  }
  template <class K, class V, class C, class A>
  Decoder& operator%(std::map<K, V, C, A>& m) {
    GetMap(m);
    return *this;
  }

  // Sized (default) or counted collection into `c`, element by element.
  template <bool Sized = true, class C>
  void GetCollection(C& c) {
    GetCollectionImpl<Sized>(c, [this](auto& e) { *this % e; });
  }

  template <bool Sized = true, class C, class Fmt>
  void GetCollectionAs(C& c, Fmt fmt) {
    using T = typename C::value_type;
    GetCollectionImpl<Sized>(c, [this, fmt](T& e) { T::EncodeFmt(&e, *this, fmt); });
  }

  // Counted map; a repeated key reads into the entry already there, so the
  // last occurrence wins.
  template <class M>
  void GetMap(M& m) {
    uint32_t count = 0;
    *this % count;
    if (!Ok()) return;
    m.clear();
    if (count > Remaining()) {
      Fail();
      return;
    }
    for (uint32_t i = 0; i < count && Ok(); ++i) {
      typename M::key_type k{};
      *this % k;
      if (!Ok()) return;
      auto& v = m[k];
      if constexpr (!std::is_integral_v<typename M::mapped_type>) v = {};
      *this % v;
    }
  }

  template <class C>
  void GetStringCollection(C& c);

  // Skips to a multiple of `align` counted from `start`.
  void PadFrom(uint32_t start, uint32_t align) {
    if (align <= 1) return;
    uint32_t r = (position_ - start) % align;
    if (r != 0) Advance(align - r);
  }

 private:
  // Reads u32 L, L bytes, a zero byte and the padding; true with a view of
  // the bytes when all of it lies inside the payload.
  bool ReadStringField(const char** p, uint32_t* len, uint32_t align) {
    uint32_t start = position_;
    uint32_t n = 0;
    *this % n;
    if (Ok() && static_cast<uint64_t>(position_) + n + 1 <= total_) {
      const char* s = data_ + position_;
      if (s[n] != '\0') Fail();
      *p = s;
      *len = n;
    } else {
      Fail();
    }
    position_ = static_cast<uint32_t>(position_ + (Ok() ? static_cast<uint64_t>(n) + 1 : 0));
    PadFrom(start, align);
    return Ok();
  }

  template <class C>
  Decoder& GetSeq(C& c) {
    if constexpr (std::is_same_v<typename C::value_type, std::string>)
      GetStringCollection(c);
    else
      GetCollection<true>(c);
    return *this;
  }

  template <class C, class T>
  static void AddElem(C& c, T&& e) {
    if constexpr (requires { c.push_back(std::forward<T>(e)); })
      c.push_back(std::forward<T>(e));
    else
      c.insert(std::forward<T>(e));
  }

  template <bool Sized, class C, class Fn>
  void GetCollectionImpl(C& c, Fn&& get) {
    uint32_t start = position_;
    uint32_t size = 0;
    uint32_t count = 0;
    if constexpr (Sized) {
      *this % size;
      *this % count;
      if (!Ok()) {
        position_ = start + 8;
        return;
      }
    } else {
      *this % count;
      if (!Ok()) return;
    }
    c.clear();
    // Each element takes at least one byte: a count beyond the bytes left is
    // refused before the first element is built.
    if (count > Remaining()) {
      Fail();
      return;
    }
    for (uint32_t i = 0; i < count && Ok(); ++i) {
      typename C::value_type e{};
      get(e);
      if (!Ok()) return;
      AddElem(c, std::move(e));
    }
    if constexpr (Sized) {
      if (Ok() && position_ - start != size) Fail();
    }
  }

  const char* data_;
  uint32_t total_;
  uint32_t position_ = 0;
};

template <class C>
void Decoder::GetStringCollection(C& c) {
  uint32_t start = position_;
  uint32_t size = 0;
  uint32_t count = 0;
  *this % size;
  *this % count;
  if (!Ok()) {
    position_ = start + 8;
    return;
  }
  c.clear();
  if (size == 8) {
    if (count != 0) Fail();
    return;
  }
  // A size below 8 wraps to a huge area and fails here.
  uint64_t area = static_cast<uint64_t>(static_cast<uint32_t>(size - 8));
  if (static_cast<uint64_t>(position_) + area > total_) {
    Fail();
    position_ = start + size;
    return;
  }
  const char* p = data_ + position_;
  const char* end = p + area;
  position_ = start + size;
  if (end[-1] != '\0' || count > area) {
    Fail();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (p >= end) {
      Fail();
      return;
    }
    size_t n = std::strlen(p);  // stops at end[-1] at the latest
    AddElem(c, std::string(p, n));
    p += n + 1;
  }
  if (p != end) Fail();
}

// Pads (encoder) or skips (decoder) to `align` at the end of its scope, so a
// padded record totals a multiple of its alignment from its start.
template <class Coder>
class PadFieldTo {
 public:
  PadFieldTo(Coder& coder, uint32_t align) : coder_(coder), start_(coder.position()), align_(align) {}
  ~PadFieldTo() { coder_.PadFrom(start_, align_); }
  PadFieldTo(const PadFieldTo&) = delete;
  PadFieldTo& operator=(const PadFieldTo&) = delete;

 private:
  Coder& coder_;
  uint32_t start_;
  uint32_t align_;
};
