#include "net/message/net_message.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <cstring>

#include "common/logger.h"
#include "net/message/op_codes.h"
#include "net/message/response_sink.h"
#include "net/message/special_resp_msg.h"

namespace {

std::string SockaddrToStr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  if (sa->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  return fmt::format("family={}", static_cast<int>(sa->sa_family));
}

// Tells a requester whose answer did not fit why it gets none, so it does not
// sit out its whole time-out.
constexpr const char kTooLargeText[] = "answer too large";

}  // namespace

bool NetMessage::Process(RespCtx&) { return false; }

Encoder NetMessage::EncodeMessage(char* buf, uint32_t size) const {
  Encoder enc(buf, size);
  header.Encode(enc);
  EncodePayload(enc);
  if (buf != nullptr && size > 3) {
    uint32_t len = enc.length();
    std::memcpy(buf, &len, 4);
  }
  return enc;
}

uint32_t NetMessage::MeasureMessage() const {
  Encoder enc;
  header.Encode(enc);
  EncodePayload(enc);
  return enc.length();
}

std::string NetMessage::RespCtx::peer_name() const {
  if (peer_addr != nullptr) return SockaddrToStr(peer_addr);
  if (sock != nullptr) return sock->ToStr();
  return "";
}

void NetMessage::RespCtx::SendResponse(const NetMessage& msg) const {
  Encoder enc = msg.EncodeMessage(send_buf, send_buf_size);
  const NetMessage* sent = &msg;
  SpecialRespMsg too_large(1, kTooLargeText);
  if (enc.Failed()) {
    ZLOG_ERR(LogTopic::General, "Failed to encode msg={}", OpCodes::ToStr(msg.opcode()));
    if (msg.opcode() == too_large.opcode()) return;
    enc = too_large.EncodeMessage(send_buf, send_buf_size);
    if (enc.Failed()) return;
    sent = &too_large;
  }
  socklen_t addr_len = (peer_addr != nullptr && peer_addr->sa_family == AF_INET6) ? 28 : 16;
  int64_t start = now_ns();
  sock->Sendto(send_buf, enc.length(), 0, peer_addr, addr_len);
  int64_t end = now_ns();
  int64_t elapsed_ms =
      (end / 1000000000 - start / 1000000000) * 1000 + (end % 1000000000 - start % 1000000000) / 1000000;
  if (elapsed_ms > 1000)
    ZLOG_INFO(LogTopic::General, "Sendto used={}ms peer={} msg={} msg_len={}", elapsed_ms, peer_name(),
              OpCodes::ToStr(sent->opcode()), enc.length());
}
