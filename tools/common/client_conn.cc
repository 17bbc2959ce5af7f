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
#include "tools/common/tool_cli.h"

void AddConnOptions(CLI::App& app, ClientConnOptions* o) {
  const std::string group = "Connection";
  app.add_option("--host", o->host, "the storage server, an address or a name")
      ->capture_default_str()
      ->group(group);
  toolcli::AddInt(app, "--port", &o->port, "its TCP port (default 7002)", 1)->group(group);
  app.add_option_function<std::string>(
         "--bind",
         [o](const std::string& v) {
           IpAddr probe;
           if (!SocketTk::IpstrToAddr(v, &probe)) throw CLI::ValidationError("--bind", "not an address: " + v);
           o->bind = v;
         },
         "send from this address")
      ->type_name("ADDR")
      ->group(group);
  CLI::Option* auth = app.add_option_function<std::string>(
                             "--auth",
                             [o](const std::string& v) {
                               if (!toolcli::ParseUint(v, UINT64_MAX, &o->auth))
                                 throw CLI::ValidationError("--auth", "not a 64-bit number: " + v);
                               o->has_auth = true;
                             },
                             "the raw authentication value sent first (4007)")
                          ->type_name("V")
                          ->group(group);
  app.add_option("--auth-file", o->auth_file,
                 "the daemon's conn_auth_file: the value sent first is derived from it as the daemon does")
      ->type_name("PATH")
      ->excludes(auth)
      ->group(group);
  app.add_option_function<std::string>(
         "--peer",
         [o](const std::string& v) {
           const size_t colon = v.find(':');
           uint64_t type = 0, id = 0;
           if (colon == std::string::npos || !toolcli::ParseUint(v.substr(0, colon), UINT32_MAX, &type) ||
               !toolcli::ParseUint(v.substr(colon + 1), UINT32_MAX, &id))
             throw CLI::ValidationError("--peer", "not TYPE:ID: " + v);
           o->peer_type = static_cast<uint32_t>(type);
           o->peer_id = static_cast<uint32_t>(id);
           o->has_peer = true;
         },
         "announce this peer (4011) after the authentication")
      ->type_name("TYPE:ID")
      ->group(group);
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
