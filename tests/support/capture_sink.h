// A response sink that keeps what a handler sent, and a run of one decoded
// message through it as a worker runs it, for handler tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/message/net_message.h"
#include "net/message/response_sink.h"

struct CaptureSink : ResponseSink {
  void Sendto(const void* buf, size_t len, int, const sockaddr*, socklen_t) override {
    sent.emplace_back(static_cast<const char*>(buf), len);
  }
  std::string ToStr() const override { return "capture"; }
  std::vector<std::string> sent;
};

struct Captured {
  bool processed = false;  // what Process answered
  std::vector<std::string> sent;
};

// Processes `msg` with a send buffer of `buf_size` bytes; what it sent.
inline Captured ProcessCaptured(NetMessage& msg, size_t buf_size = 1 << 16) {
  CaptureSink sink;
  std::vector<char> buf(buf_size);
  NetMessage::RespCtx ctx;
  ctx.sock = &sink;
  ctx.send_buf = buf.data();
  ctx.send_buf_size = static_cast<uint32_t>(buf.size());
  Captured out;
  out.processed = msg.Process(ctx);
  out.sent = std::move(sink.sent);
  return out;
}
