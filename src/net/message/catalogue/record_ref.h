// One record of an answer carried by reference: a pointer to the sender's
// record (no copy on the way out) or the answer's own copy, which decoding
// fills. And a byte view: a pointer and a length into the received payload,
// valid only while the receive buffer lives. Used by one thread.
#pragma once

#include <cstdint>

#include "net/message/decoder.h"
#include "net/message/encoder.h"

template <class R>
struct RecordRef {
  const R* ref = nullptr;
  R own;

  const R& get() const { return ref != nullptr ? *ref : own; }
};

template <class R>
void CodeRecord(Encoder& enc, const RecordRef<R>& r) {
  enc % r.get();
}
template <class R>
void CodeRecord(Decoder& dec, RecordRef<R>& r) {
  r.ref = nullptr;
  dec % r.own;
}

// u32 n, then n bytes with no terminator and no padding.
struct ByteView {
  const char* data = nullptr;
  uint32_t len = 0;
};

inline void CodeByteView(Encoder& enc, const ByteView& v) {
  enc % v.len;
  enc.PutBlock(v.data, v.len);
}

// A length that does not fit leaves an empty view and fails; so does a
// length beyond the bytes left, and the view then stays empty too, so it
// never describes bytes outside the payload.
inline void CodeByteView(Decoder& dec, ByteView& v) {
  uint32_t n = 0;
  dec % n;
  v.len = 0;
  v.data = dec.Ok() ? dec.data() + dec.position() : nullptr;
  if (!dec.Ok()) return;
  if (n > dec.Remaining()) {
    dec.Fail();
    return;
  }
  v.len = n;
  dec.Advance(n);
}
