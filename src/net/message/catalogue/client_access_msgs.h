// The mgr's client access rules and their two map answers (1096, 1122), and
// the audit-log answer (2192). The daemon never asks for them; the shared
// answer table builds them so one arriving here decodes exactly. Same
// threading as NetMessage.
//
// One ClientAccess on the wire: i32 type, u32 word1, i32 word2, i32 word3,
// i32 word4, u32 word5; type 3 adds text (align 1), types 4 and 5 the 16
// bytes of addr6. 24 bytes for the other types, which carry nothing more.
// ClientAccessMap: u32 count of text keys (no byte size); per key the key
// (align 1), u32 count of i32 keys; per i32 key the key and its rule set as
// a sized collection in rule order. A decode empties the map first; a key
// that comes again is emptied and read anew; a rule equal to one held is
// dropped. 2192: text, text2 (align 1).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

struct ClientAccess {
  static constexpr int32_t kTypeText = 3;
  static constexpr int32_t kTypeAddr = 4;
  static constexpr int32_t kTypeAddrWord = 5;

  int32_t type = 6;
  uint32_t word1 = 0;
  int32_t word2 = 0;
  int32_t word3 = 0;
  int32_t word4 = -1;
  std::string text;
  uint32_t word5 = 0xFFFFFFFFu;
  std::array<uint8_t, 16> addr6{};

  // Rules of different types order by type (and log "Unexpected condition
  // ", rate-limited); within a type by the type's own keys. Types outside 0-5 compare
  // equal among themselves.
  bool operator<(const ClientAccess& b) const;

  template <class This, class Coder>
  static void Encode(This r, Coder& c) {
    c % r->type % r->word1 % r->word2 % r->word3 % r->word4 % r->word5;
    if (r->type == kTypeText) {
      c % encdec::Str(r->text, 1);
    } else if (r->type == kTypeAddr || r->type == kTypeAddrWord) {
      if constexpr (std::is_same_v<Coder, Encoder>)
        c.PutBlock(r->addr6.data(), r->addr6.size());
      else
        c.GetBlock(r->addr6.data(), r->addr6.size());
    }
  }
};

using ClientAccessMap = std::map<std::string, std::map<int32_t, std::set<ClientAccess>>>;

void CodeClientAccessMap(Encoder& enc, const ClientAccessMap& m);
void CodeClientAccessMap(Decoder& dec, ClientAccessMap& m);

class ListClientAccessMapRespMsg : public NetMessageEncDec<ListClientAccessMapRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kListClientAccessMapResp;
  ListClientAccessMapRespMsg() : NetMessageEncDec(kOpcode) {}

  // What is encoded: a sender points it at its own map; a decoded answer at
  // own_map.
  const ClientAccessMap* access_map = &own_map;
  ClientAccessMap own_map;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    if constexpr (std::is_same_v<Coder, Encoder>) {
      CodeClientAccessMap(c, m->access_map != nullptr ? *m->access_map : m->own_map);
    } else {
      m->access_map = &m->own_map;
      CodeClientAccessMap(c, m->own_map);
    }
  }
};

class ListCliAccessMapRespMsg : public NetMessageEncDec<ListCliAccessMapRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kListCliAccessMapResp;
  ListCliAccessMapRespMsg() : NetMessageEncDec(kOpcode) {}

  ClientAccessMap access_map;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    CodeClientAccessMap(c, m->access_map);
  }
};

class ListLogAuditInfoRespMsg : public NetMessageEncDec<ListLogAuditInfoRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kListLogAuditInfoResp;
  ListLogAuditInfoRespMsg() : NetMessageEncDec(kOpcode) {}

  std::string text;
  std::string text2;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % encdec::Str(m->text, 1) % encdec::Str(m->text2, 1);
  }
};
