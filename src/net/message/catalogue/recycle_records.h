// The records of the file system's recycle facility as its servers' answers
// carry them: the recycle settings (keyed by u32), the recycle entries (keyed
// by path, in RecycleCompare order) and the recycle tasks (keyed by u32).
// Plain values owned by their answer or request. Strings have alignment 1;
// integers are little-endian with no alignment.
//
//   Recycle     u32 codever, u32 aux, path, u8 active, i64 expire_time,
//               u64 inode_used, u64 space_used, u32 threads
//   RecycleKv   u32 word1, text, text2, u32 word2, u64 value1, text3,
//               u8 flag, u64 value2, u32 word3, u32 word4, u32 word5,
//               u8 tail_byte (value2 before word3; local_byte never travels)
//   RecycleTask u32 word1, u64 value1, u32 word2, u32 word3, text, text2,
//               text3, u32 word4, 5 x u64 values, u8 byte1, u8 byte2
// Maps travel as a u32 entry count, then key and value per entry, with no
// byte size; a decode empties the map first and a repeated key keeps the
// later value.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "net/message/enc_dec.h"

namespace recycle {

struct Recycle {
  uint32_t codever = 0;
  uint32_t aux = 0;
  std::string path;
  bool active = true;
  int64_t expire_time = -1;
  uint64_t inode_used = 0;
  uint64_t space_used = 0;
  uint32_t threads = 0;

  bool operator==(const Recycle&) const = default;

  template <class This, class Coder>
  static void Encode(This r, Coder& c) {
    c % r->codever % r->aux % encdec::Str(r->path, 1) % r->active % r->expire_time % r->inode_used %
        r->space_used % r->threads;
  }
  // "(codever={} path={} active={} expire_time={} inode_used={} space_used={} threads={})".
  std::string ToStr() const;
};

struct RecycleKv {
  uint32_t word1 = 0;
  std::string text;
  std::string text2;
  uint32_t word2 = 0;
  uint64_t value1 = 0;
  std::string text3;
  bool flag = false;
  uint32_t word3 = 0;
  uint64_t value2 = 0;
  uint32_t word4 = 0;
  uint32_t word5 = 0;
  uint8_t local_byte = 3;
  uint8_t tail_byte = 0;

  bool operator==(const RecycleKv&) const = default;

  template <class This, class Coder>
  static void Encode(This k, Coder& c) {
    c % k->word1 % encdec::Str(k->text, 1) % encdec::Str(k->text2, 1) % k->word2 % k->value1 %
        encdec::Str(k->text3, 1) % k->flag % k->value2 % k->word3 % k->word4 % k->word5 % k->tail_byte;
  }
};

struct RecycleTask {
  uint32_t word1 = 0;
  uint64_t value1 = 0;
  uint32_t word2 = 0;
  uint32_t word3 = 0;
  std::string text;
  std::string text2;
  std::string text3;
  uint32_t word4 = 0;
  std::array<uint64_t, 5> values{};
  uint8_t byte1 = 3;
  uint8_t byte2 = 5;

  bool operator==(const RecycleTask&) const = default;

  template <class This, class Coder>
  static void Encode(This t, Coder& c) {
    c % t->word1 % t->value1 % t->word2 % t->word3 % encdec::Str(t->text, 1) % encdec::Str(t->text2, 1) %
        encdec::Str(t->text3, 1) % t->word4;
    for (auto& v : t->values) c % v;
    c % t->byte1 % t->byte2;
  }
};

// The order of recycle entry paths: at the first differing byte '/' ranks
// above every other byte, and other bytes compare as signed 8-bit values;
// over the shorter length a prefix comes first.
struct RecycleCompare {
  bool operator()(std::string_view a, std::string_view b) const;
};

using RecycleMap = std::map<uint32_t, Recycle>;
using RecycleKvMap = std::map<std::string, RecycleKv, RecycleCompare>;
using RecycleTaskMap = std::map<uint32_t, RecycleTask>;

// The path-keyed map: the key as a string of alignment 1, then the value.
void CodeKvMap(Encoder& enc, const RecycleKvMap& m);
void CodeKvMap(Decoder& dec, RecycleKvMap& m);

}  // namespace recycle
