#include "net/server/ack_msg_ex.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>

#include "common/logger.h"
#include "common/process_registry.h"
#include "common/socket_tk.h"
#include "net/server/abstract_udp_server.h"
#include "net/server/ack_cache.h"
#include "net/server/socket_response_sink.h"
#include "net/server/udp_socket.h"

namespace {

std::atomic<AckCountHook*> g_ack_count{nullptr};

bool SockaddrIp(const sockaddr* sa, IpAddr* out) {
  if (sa->sa_family == AF_INET) {
    out->type = IpAddrType_V4;
    memcpy(out->addr, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    out->type = IpAddrType_V6;
    memcpy(out->addr, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace

bool AckMsgEx::Process(RespCtx& ctx) {
  if (LogEnabled(LogTopic::General, LogDbg)) {
    std::string from = ctx.peer_addr ? AbstractUDPServer::SenderText(ctx.peer_addr)
                                     : (ctx.sock ? ctx.sock->ToStr() : std::string());
    ZLOG_DBG(LogTopic::General, "Received a ack msg. from={}, value={}", from, Text());
  }
  AckCache* cache = nullptr;
  IpAddr from;
  bool have_from = false;
  if (auto* us = dynamic_cast<UdpSocket*>(ctx.sock); us != nullptr && ctx.peer_addr != nullptr) {
    cache = us->server->ack_cache();
    have_from = SockaddrIp(ctx.peer_addr, &from);
  } else if (Socket* conn = SocketResponseSink::SocketOf(ctx.sock); conn != nullptr) {
    cache = ProcessRegistry::Get().ack_cache.load(std::memory_order_acquire);
    from = conn->peer_addr;
    have_from = from.IsValid();
  }
  if (cache == nullptr || !have_from) {
    ZLOG_DBG(LogTopic::General, "Ignored ack without a known sender. value={}", Text());
    return true;
  }
  cache->ReceivedAck(std::string(Text()), from);
  if (Socket* conn = SocketResponseSink::SocketOf(ctx.sock); conn != nullptr) {
    if (AckCountHook* hook = g_ack_count.load(std::memory_order_acquire)) hook->CountAck(conn, header.aux32);
  }
  return true;
}

void SetAckCountHook(AckCountHook* hook) { g_ack_count.store(hook, std::memory_order_release); }

void ClearAckCountHook(AckCountHook* hook) { g_ack_count.compare_exchange_strong(hook, nullptr); }

void RegisterDatagramHandlers(NetMessageFactory& factory) {
  factory.RegisterRequest(AckMsgEx::kOpcode, &MakeNetMessage<AckMsgEx>);
}
