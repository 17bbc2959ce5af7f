// Helpers for record codecs written once as `template <class This, class
// Coder> static void Encode(This obj, Coder& c)` and instantiated with a const
// pointer and an Encoder, and with a plain pointer and a Decoder: the string
// helpers pick the writing or the reading wrapper from the constness of the
// member they are given.
#pragma once

#include <string>

#include "net/message/decoder.h"
#include "net/message/encoder.h"

namespace encdec {

inline RawStringEnc Str(const std::string& s, uint32_t align) {
  return RawStringEnc(s.data(), static_cast<uint32_t>(s.size()), align);
}
inline StdString Str(std::string& s, uint32_t align) { return StdString(&s, align); }

inline RawStringEnc View(const char* const& p, const uint32_t& len, uint32_t align) {
  return RawStringEnc(p, len, align);
}
inline RawStringDec View(const char*& p, uint32_t& len, uint32_t align) { return RawStringDec(&p, &len, align); }

}  // namespace encdec
