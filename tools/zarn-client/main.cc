// Test client: connects to a storage server, optionally authenticates and
// announces itself, sends one request with an i32 (or no) payload and prints
// the answer's header and payload. Later grows into the chunk client.
//
//   zarn-client [--host H] [--port P] [--auth-file PATH | --auth VALUE]
//               [--peer TYPE:ID] [--osd N] [--value V] [--timeout-ms MS] OPCODE
//
// --auth-file names the daemon's conn_auth_file: the value sent first (4007)
// is derived from it as the daemon derives it; --auth sends a raw value.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/config/abstract_config.h"
#include "common/exceptions.h"
#include "common/socket_tk.h"
#include "net/message/op_codes.h"
#include "net/message/request_msgs.h"
#include "net/message/simple_msgs.h"
#include "net/server/channel_setup_msgs.h"
#include "net/sock/standard_socket.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: zarn-client [--host H] [--port P] [--auth-file PATH | --auth VALUE] [--peer TYPE:ID]\n"
          "                   [--osd N] [--value V | --no-payload] [--timeout-ms MS] OPCODE\n");
  return 2;
}

void SendMsg(Socket& s, const NetMessage& m) {
  std::vector<char> buf(m.MeasureMessage());
  Encoder enc = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  if (enc.Failed()) throw SocketException("cannot encode request");
  s.Send(buf.data(), enc.length(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", auth_file;
  uint16_t port = 7002;
  uint64_t auth = 0;
  bool has_auth = false, has_peer = false, no_payload = false;
  uint32_t peer_type = 3, peer_id = 0;
  uint16_t osd = 0;
  int32_t value = 0;
  int timeout_ms = 10000;
  long opcode = -1;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--host" && (v = next())) host = v;
    else if (a == "--port" && (v = next())) port = static_cast<uint16_t>(strtoul(v, nullptr, 10));
    else if (a == "--auth" && (v = next())) { auth = strtoull(v, nullptr, 0); has_auth = true; }
    else if (a == "--auth-file" && (v = next())) auth_file = v;
    else if (a == "--peer" && (v = next())) {
      has_peer = sscanf(v, "%u:%u", &peer_type, &peer_id) == 2;
      if (!has_peer) return Usage();
    }
    else if (a == "--osd" && (v = next())) osd = static_cast<uint16_t>(strtoul(v, nullptr, 10));
    else if (a == "--value" && (v = next())) value = static_cast<int32_t>(strtol(v, nullptr, 0));
    else if (a == "--no-payload") no_payload = true;
    else if (a == "--timeout-ms" && (v = next())) timeout_ms = atoi(v);
    else if (!a.empty() && a[0] != '-' && opcode < 0) opcode = strtol(a.c_str(), nullptr, 10);
    else return Usage();
  }
  if (opcode <= 0 || opcode > 65535) return Usage();
  if (!auth_file.empty()) {
    if (has_auth) return Usage();
    // The error names the file, never its contents or the value.
    try {
      AbstractConfig::InitConnAuthHash(auth_file, &auth);
    } catch (const InvalidConfigException& e) {
      fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    has_auth = true;
  }

  try {
    int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    StandardSocket s(family, SOCK_STREAM, 0, {});
    IpAddr addr;
    if (SocketTk::IpstrToAddr(host, &addr)) s.Connect(addr, port);
    else s.Connect(host.c_str(), port);
    if (has_auth) SendMsg(s, AuthenticateChannelMsg(static_cast<int64_t>(auth)));
    if (has_peer) SendMsg(s, PeerInfoMsg(peer_type, peer_id));
    if (no_payload) {
      SimpleMsg req(static_cast<uint16_t>(opcode));
      req.header.aux16 = osd;
      SendMsg(s, req);
    } else {
      SimpleIntMsg req(static_cast<uint16_t>(opcode), value);
      req.header.aux16 = osd;
      SendMsg(s, req);
    }
    char hdr[NetMessageHeader::kLength];
    s.RecvExactDeadline(hdr, sizeof(hdr), 0, timeout_ms, timeout_ms);
    NetMessageHeader h;
    NetMessageHeader::Parse(hdr, sizeof(hdr), &h);
    // The answer's length comes from the wire: bound it before allocating.
    constexpr uint32_t kMaxAnswer = 64 * 1024 * 1024;
    if (h.msgLength < NetMessageHeader::kLength || h.msgLength > kMaxAnswer) {
      fprintf(stderr, "bad answer length %u\n", h.msgLength);
      return 1;
    }
    std::vector<char> payload(h.msgLength - NetMessageHeader::kLength);
    if (!payload.empty())
      s.RecvExactDeadline(payload.data(), payload.size(), 0, timeout_ms, timeout_ms);
    printf("op=%u (%s) len=%u features=0x%x flags=0x%x osd=%u\n", h.opcode,
           OpCodes::ToStr(h.opcode).c_str(), h.msgLength, h.featureFlags, h.msgFlags, h.aux16);
    if (payload.size() >= 4 && !(h.msgFlags & NetMessageHeader::kFlagPrefix)) {
      int32_t first;
      memcpy(&first, payload.data(), 4);
      printf("i32=%d\n", first);
    }
    printf("payload=");
    for (char c : payload) printf("%02x", static_cast<unsigned char>(c));
    printf("\n");
    return 0;
  } catch (const SocketException& e) {
    fprintf(stderr, "%s: %s\n", e.name().c_str(), e.what());
    return 1;
  }
}
