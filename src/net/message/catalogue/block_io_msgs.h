// The mgr's blocked-I/O-link operation (BlockIOOpMsg 2185) and its answer
// (2186). The storage server receives adds and removes from the mgr and sends
// the list query (operation 2) at start-up; the handler lives with the
// manager synchronisation. A message object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <list>

#include "net/message/abstract_net_message_factory.h"
#include "net/message/catalogue/list_ref.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

// i32 operation (0 add, 1 remove, 2 list), i32 set kind (0 or 1), u32 link id.
class BlockIOOpMsg : public NetMessageEncDec<BlockIOOpMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kBlockIOOp;
  static constexpr int32_t kOpAdd = 0;
  static constexpr int32_t kOpRemove = 1;
  static constexpr int32_t kOpList = 2;
  BlockIOOpMsg(int32_t o = 0, int32_t k = 0, uint32_t id = 0)
      : NetMessageEncDec(kOpcode), op(o), kind(k), link_id(id) {}

  int32_t op;
  int32_t kind;
  uint32_t link_id;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->op % m->kind % m->link_id;
  }
};

// i32 result, then the ids of set 0 and of set 1 as u32 collections.
class BlockIOOpRespMsg : public NetMessageEncDec<BlockIOOpRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kBlockIOOpResp;
  explicit BlockIOOpRespMsg(int32_t r = 0) : NetMessageEncDec(kOpcode), result(r) {}

  int32_t result;
  ListRef<std::list<uint32_t>> kind0;
  ListRef<std::list<uint32_t>> kind1;

  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->result;
    CodeList(c, m->kind0);
    CodeList(c, m->kind1);
  }
};

inline void RegisterBlockIOAnswers(AbstractNetMessageFactory& f) {
  f.RegisterResponse(BlockIOOpRespMsg::kOpcode, &MakeNetMessage<BlockIOOpRespMsg>);
}
