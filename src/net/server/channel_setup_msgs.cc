#include "net/server/channel_setup_msgs.h"

#include <atomic>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "net/server/socket_response_sink.h"

bool ConnAuthMatches(uint64_t configured, uint64_t received) {
  // No early exit on the first differing bit.
  volatile uint64_t diff = configured ^ received;
  return diff == 0;
}

bool SetChannelDirectMsgEx::Process(NetMessage::RespCtx& ctx) {
  Socket* sock = SocketResponseSink::SocketOf(ctx.sock);
  if (sock == nullptr) return false;
  ZLOG_CTX(LogTopic::General, "Received a set channel direct msg. from={}, value={}", ctx.peer_name(), value);
  sock->is_direct = value != 0;
  return true;
}

bool AuthenticateChannelMsgEx::Process(NetMessage::RespCtx& ctx) {
  Socket* sock = SocketResponseSink::SocketOf(ctx.sock);
  if (sock == nullptr) return false;
  ServerHost* host = ProcessRegistry::Get().channel_setup_host.load(std::memory_order_acquire);
  if (host == nullptr) {
    // The configured value is out of reach: admitting the peer here would
    // let any value through while the gate asks for one.
    ZLOG_ERR(LogTopic::General, "Cannot check authentication: no host. peer={}", ctx.peer_name());
    return true;
  }
  uint64_t configured = host->settings().conn_auth_value;
  if (configured != 0 && !ConnAuthMatches(configured, static_cast<uint64_t>(value))) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Sent wrong authentication. peer={}", ctx.peer_name());
    return true;
  }
  sock->is_authenticated = true;
  return true;
}

bool PeerInfoMsgEx::Process(NetMessage::RespCtx& ctx) {
  Socket* sock = SocketResponseSink::SocketOf(ctx.sock);
  if (sock == nullptr) return false;
  sock->peer_node_type = static_cast<NodeType>(node_type);
  sock->peer_node_id = node_id;
  ZLOG_DBG(LogTopic::General, "Received PeerInfoMsg peer={} node_type={} node_id={}", ctx.peer_name(),
           NodeTypeToStr(static_cast<int64_t>(node_type)), node_id);
  ServerHost* host = ProcessRegistry::Get().channel_setup_host.load(std::memory_order_acquire);
  // Only a peer that proved the connection value may make this daemon ask
  // the mgr for the client list.
  bool trusted = host != nullptr && (host->settings().conn_auth_value == 0 || sock->is_authenticated);
  if (node_type == NODETYPE_Client && trusted && !host->KnowsClient(node_id)) host->DownloadClients();
  return true;
}

void RegisterChannelSetupHandlers(NetMessageFactory* factory) {
  factory->RegisterRequest(SetChannelDirectMsg::kOpcode, &MakeNetMessage<SetChannelDirectMsgEx>);
  factory->RegisterRequest(AuthenticateChannelMsg::kOpcode, &MakeNetMessage<AuthenticateChannelMsgEx>);
  factory->RegisterRequest(PeerInfoMsg::kOpcode, &MakeNetMessage<PeerInfoMsgEx>);
}
