// A request whose answer needs one disk read and no other wait: the
// receiving thread may submit that read without waiting for it (an
// asynchronous direct read) and have the message answer once it completes.
#pragma once

#include <cstdint>

#include "net/message/net_message.h"

class DirectReadMessage {
 public:
  // `len` bytes at `offset` of `fd` into `buf`.
  struct Request {
    int fd = -1;
    char* buf = nullptr;
    uint32_t len = 0;
    int64_t offset = 0;
  };
  virtual ~DirectReadMessage() = default;
  // True with `*req` filled when the answer needs only that read (the
  // message then holds what keeps `fd` and `buf` valid until it is
  // destroyed); false leaves nothing sent, nothing changed and nothing
  // logged, and the request goes the usual road.
  virtual bool PrepareDirectRead(NetMessage::RespCtx& ctx, Request* req) = 0;
  // The read's result (bytes, or a negated errno): true means Process must
  // run next with the same context and answers from the bytes read; false
  // leaves nothing sent or changed, and the request goes the usual road.
  virtual bool DirectReadDone(int64_t result) = 0;
};
