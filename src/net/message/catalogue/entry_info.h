// The descriptor of one file-system entry as the metadata servers' answers
// carry it. The daemon interprets none of its fields: it decodes one when an
// answer brings it, and fills one itself only from a client mount's answer
// (FillEntryInfo), to learn whether a directory lies inside a mount.
//
// Wire form: i32 int_a, i32 int_b, id_a, id_b, text_c (string fields,
// alignment 4), i32 int_c, two reserved zero bytes that a decoder steps over
// but still needs in the payload. No length of its own: a decoder needs the
// whole record.
#pragma once

#include <cstdint>
#include <string>

#include "common/ioctl_tk.h"
#include "net/message/enc_dec.h"

class EntryInfo {
 public:
  virtual ~EntryInfo() = default;

  int32_t int_c = 0;
  std::string id_a;
  std::string id_b;
  std::string text_c;
  int32_t int_a = 0;
  int32_t int_b = 0;

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    uint16_t reserved = 0;
    c % obj->int_a % obj->int_b % encdec::Str(obj->id_a, 4) % encdec::Str(obj->id_b, 4) %
        encdec::Str(obj->text_c, 4) % obj->int_c % reserved;
  }
};

class EntryInfoWithDepth : public EntryInfo {
 public:
  int32_t depth = 0;
};

// What a client mount answered about an open directory, in the record the
// answers carry: the leading word, the two identifier texts, an empty third
// text and the two trailing words.
inline void FillEntryInfo(const IoctlEntryInfo& from, EntryInfo& to) {
  to.int_c = from.lead;
  to.id_a = from.first_id;
  to.id_b = from.second_id;
  to.text_c.clear();
  to.int_a = static_cast<int32_t>(from.tail[0]);
  to.int_b = static_cast<int32_t>(from.tail[1]);
}
