// One list of an answer: a pointer to the sender's list (no copy on the way
// out) or the answer's own list, which decoding fills. Used by one thread.
#pragma once

#include "net/message/decoder.h"
#include "net/message/encoder.h"

template <class L>
struct ListRef {
  const L* ref = nullptr;
  L own;

  const L& get() const { return ref != nullptr ? *ref : own; }
  // For the download functions: moves the decoded list out.
  L& owned() { return own; }
};

template <class L>
void CodeList(Encoder& enc, const ListRef<L>& l) {
  enc % l.get();
}
template <class L>
void CodeList(Decoder& dec, ListRef<L>& l) {
  l.ref = nullptr;
  dec % l.own;
}
