// Small pieces the chunk data handlers share: a scope guard, the socket
// behind a response context and the chunk id of a file handle. Header-only
// helpers; no state.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/logger.h"
#include "net/message/net_message.h"
#include "net/server/socket_response_sink.h"

// The peer's name for log lines, built on first use: most requests write
// none, and the name is a formatted string. Lives no longer than its context.
class PeerName {
 public:
  explicit PeerName(const NetMessage::RespCtx& ctx) : ctx_(&ctx) {}
  const std::string& str() const {
    if (!built_) {
      name_ = ctx_->peer_name();
      built_ = true;
    }
    return name_;
  }

 private:
  const NetMessage::RespCtx* ctx_;
  mutable std::string name_;
  mutable bool built_ = false;
};

template <>
struct fmt::formatter<PeerName> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const PeerName& p, Ctx& c) const {
    return fmt::formatter<std::string_view>::format(p.str(), c);
  }
};

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  void Run() {
    if (armed_) {
      armed_ = false;
      f_();
    }
  }
  void Dismiss() { armed_ = false; }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
  bool armed_ = true;
};

inline Socket* CtxSocket(const NetMessage::RespCtx& ctx) { return SocketResponseSink::SocketOf(ctx.sock); }

// The chunk id of a file handle: the text after its first '#', or all of it.
inline std::string ChunkIdOfFh(std::string_view fh) {
  size_t p = fh.find('#');
  return std::string(p == std::string_view::npos ? fh : fh.substr(p + 1));
}
