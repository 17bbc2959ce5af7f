// The answer to a set-project-id request of the metadata side (2174). The
// daemon never asks for it; the shared answer table builds it so one
// arriving here decodes exactly. Same threading as NetMessage.
//
// Payload after the optional u32 prefix: u32 word1, u32 word2, then under
// feature 0x2 the EntryInfo record (8 bytes without it).
#pragma once

#include <cstdint>
#include <type_traits>

#include "net/message/catalogue/entry_info.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class SetProjectIDRespMsg : public NetMessageEncDec<SetProjectIDRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetProjectIDResp;
  static constexpr uint16_t kEntry = 0x2;
  SetProjectIDRespMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return kEntry; }

  uint32_t word1 = 0;
  uint32_t word2 = 0;
  // What an answer with feature 0x2 writes; a decoded one points at
  // entry_storage. Null when no entry travelled.
  const EntryInfo* entry = nullptr;
  EntryInfo entry_storage;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->word1 % m->word2;
    if ((m->header.featureFlags & kEntry) == 0) return;
    if constexpr (std::is_same_v<Coder, Encoder>) {
      c % (m->entry != nullptr ? *m->entry : m->entry_storage);
    } else {
      c % m->entry_storage;
      m->entry = &m->entry_storage;
    }
  }
};
