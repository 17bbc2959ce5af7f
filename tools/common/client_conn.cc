#include "tools/common/client_conn.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/config/abstract_config.h"
#include "common/exceptions.h"
#include "common/socket_tk.h"
#include "net/message/net_message.h"
#include "net/message/net_message_header.h"
#include "net/server/channel_setup_msgs.h"
#include "net/sock/standard_socket.h"

ConnOption TakeConnOption(int argc, char** argv, int* i, ClientConnOptions* o) {
  std::string a = argv[*i];
  if (a != "--host" && a != "--port" && a != "--bind" && a != "--auth" && a != "--auth-file" && a != "--peer")
    return ConnOption::kNotMine;
  if (*i + 1 >= argc) return ConnOption::kBad;
  const char* v = argv[++*i];
  if (a == "--host") {
    o->host = v;
  } else if (a == "--port") {
    o->port = static_cast<uint16_t>(strtoul(v, nullptr, 10));
  } else if (a == "--bind") {
    IpAddr probe;
    if (!SocketTk::IpstrToAddr(v, &probe)) return ConnOption::kBad;
    o->bind = v;
  } else if (a == "--auth") {
    o->auth = strtoull(v, nullptr, 0);
    o->has_auth = true;
  } else if (a == "--auth-file") {
    o->auth_file = v;
  } else {
    o->has_peer = sscanf(v, "%u:%u", &o->peer_type, &o->peer_id) == 2;
    if (!o->has_peer) return ConnOption::kBad;
  }
  return ConnOption::kTaken;
}

bool ParseClientArgs(int argc, char** argv, ClientConnOptions* conn, const ToolArgFn& own) {
  for (int i = 1; i < argc; i++) {
    ConnOption taken = TakeConnOption(argc, argv, &i, conn);
    if (taken == ConnOption::kBad) return false;
    if (taken == ConnOption::kTaken) continue;
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (!own(argv[i], next)) return false;
  }
  return true;
}

AuthFile ResolveAuthFile(ClientConnOptions* o) {
  if (o->auth_file.empty()) return AuthFile::kOk;
  if (o->has_auth) return AuthFile::kConflict;
  try {
    AbstractConfig::InitConnAuthHash(o->auth_file, &o->auth);
  } catch (const InvalidConfigException& e) {
    fprintf(stderr, "%s\n", e.what());
    return AuthFile::kUnreadable;
  }
  o->has_auth = true;
  return AuthFile::kOk;
}

std::unique_ptr<StandardSocket> OpenChannel(const ClientConnOptions& o, bool tcp_no_delay) {
  int family = o.host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  auto s = std::make_unique<StandardSocket>(family, SOCK_STREAM, 0, std::list<NicAddress>{});
  if (!o.bind.empty()) {
    IpAddr from;
    if (!SocketTk::IpstrToAddr(o.bind, &from)) throw SocketException("bad bind address " + o.bind);
    s->Bind(from, 0);
  }
  IpAddr addr;
  if (SocketTk::IpstrToAddr(o.host, &addr))
    s->Connect(addr, o.port);
  else
    s->Connect(o.host.c_str(), o.port);
  if (tcp_no_delay) s->SetTcpNoDelay(true);
  if (o.has_auth) SendMsg(*s, AuthenticateChannelMsg(static_cast<int64_t>(o.auth)));
  if (o.has_peer) SendMsg(*s, PeerInfoMsg(o.peer_type, o.peer_id));
  return s;
}

std::string RecvWholeMessage(StandardSocket& s, int timeout_ms) {
  char hdr[NetMessageHeader::kLength];
  s.RecvExactDeadline(hdr, sizeof(hdr), 0, timeout_ms, timeout_ms);
  NetMessageHeader h;
  NetMessageHeader::Parse(hdr, sizeof(hdr), &h);
  // The length comes from the wire: bounded before the buffer is made.
  constexpr uint32_t kMaxAnswer = 64 * 1024 * 1024;
  if (h.msgLength < NetMessageHeader::kLength || h.msgLength > kMaxAnswer) return {};
  std::string wire(hdr, sizeof(hdr));
  wire.resize(h.msgLength);
  if (h.msgLength > sizeof(hdr))
    s.RecvExactDeadline(wire.data() + sizeof(hdr), h.msgLength - sizeof(hdr), 0, timeout_ms, timeout_ms);
  return wire;
}

void SendMsg(Socket& s, const NetMessage& m) {
  std::vector<char> buf(m.MeasureMessage());
  Encoder enc = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  if (enc.Failed()) throw SocketException("cannot encode request");
  s.Send(buf.data(), enc.length(), 0);
}
