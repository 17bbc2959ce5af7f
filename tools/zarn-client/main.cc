// Test client: connects to a storage server, optionally authenticates and
// announces itself, sends one request with an i32 (or no) payload and prints
// the answer's header and payload. Later grows into the chunk client.
//
//   zarn-client [--host H] [--port P] [--auth-file PATH | --auth VALUE]
//               [--peer TYPE:ID] [--osd N] [--value V] [--timeout-ms MS] OPCODE
//               [--path P] [--ack ID] [--raw] [--ack-id ID] [--features N] [--udp]
//   zarn-client [connection options] [--udp] [--timeout-ms MS] group COMMAND KEY=VALUE...
//               (the group commands: group_cmds.h)
//   zarn-client [connection options] [--timeout-ms MS] quota info|project KEY=VALUE...
//               (the usage queries: quota_cmds.h)
//   zarn-client [connection options] [--timeout-ms MS] link KEY=VALUE...
//               (the bucket-link chunk operation: link_cmds.h)
//   zarn-client [connection options] [--timeout-ms MS] nic dump [type=N]
//               (the NIC status dump: nic_cmds.h)
//
// The osd commands (1027, 1127, 1129, 1135, 1137, 2031) are sent with the
// payload their handler decodes: --osd the osd id, --path the directory of an
// add, --ack the ack id of an unmap, --raw the unscaled stat; --udp sends the
// request as one datagram to the port (from --bind) and prints the answer.
// --ack-id sends a refresh notice carrying that ack id; --features sets the
// header's feature bits (typed_requests.h).
//
// --auth-file names the daemon's conn_auth_file: the value sent first (4007)
// is derived from it as the daemon derives it; --auth sends a raw value.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/message/op_codes.h"
#include "net/message/request_msgs.h"
#include "net/message/simple_msgs.h"
#include "net/sock/standard_socket.h"
#include "tools/common/client_conn.h"
#include "tools/zarn-client/group_cmds.h"
#include "tools/zarn-client/link_cmds.h"
#include "tools/zarn-client/nic_cmds.h"
#include "tools/zarn-client/osd_cmd_payloads.h"
#include "tools/zarn-client/quota_cmds.h"
#include "tools/zarn-client/stats_cmds.h"
#include "tools/zarn-client/typed_requests.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: zarn-client [--host H] [--port P] [--auth-file PATH | --auth VALUE] [--peer TYPE:ID]\n"
          "                   [--osd N] [--value V | --no-payload] [--timeout-ms MS] OPCODE\n"
          "                   [--path P] [--ack ID] [--raw] [--ack-id ID] [--features N] [--udp]\n"
          "       zarn-client [connection options] [--udp] [--timeout-ms MS] group COMMAND KEY=VALUE...\n"
          "       zarn-client [connection options] [--timeout-ms MS] quota info|project KEY=VALUE...\n"
          "       zarn-client [connection options] [--timeout-ms MS] link KEY=VALUE...\n"
          "       zarn-client [connection options] [--timeout-ms MS] debug|clientstats|highres|ossdata|nodeinfo "
          "...\n"
          "       zarn-client [connection options] [--timeout-ms MS] nic dump [type=N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ClientConnOptions conn;
  bool no_payload = false;
  uint16_t osd = 0;
  int32_t value = 0;
  int timeout_ms = 10000;
  long opcode = -1;
  bool group = false;
  bool quota = false;
  bool link = false;
  bool nic = false;
  bool udp = false;
  std::vector<std::string> group_words;
  OsdCmdArgs cmd;
  TypedOptions typed;
  bool typed_bad = false;
  auto own = [&](const std::string& a, const std::function<const char*()>& next) {
    const char* v = nullptr;
    if (a == "--osd" && (v = next()))
      osd = static_cast<uint16_t>(strtoul(v, nullptr, 10));
    else if (a == "--value" && (v = next()))
      value = static_cast<int32_t>(strtol(v, nullptr, 0));
    else if (a == "--path" && (v = next()))
      cmd.path = v;
    else if (a == "--ack" && (v = next()))
      cmd.ack = v;
    else if (a == "--raw")
      cmd.raw = true;
    else if (a == "--udp")
      udp = true;
    else if (a == "--no-payload")
      no_payload = true;
    else if (a == "--timeout-ms" && (v = next()))
      timeout_ms = atoi(v);
    else if ((group || quota || link || nic) && !a.empty() && a[0] != '-')
      group_words.push_back(a);
    else if (a == "group" && opcode < 0)
      group = true;
    else if (a == "quota" && opcode < 0)
      quota = true;
    else if (a == "link" && opcode < 0)
      link = true;
    else if (a == "nic" && opcode < 0)
      nic = true;
    else if (TakeTypedOption(a, next, &typed, &typed_bad))
      return true;
    else if (typed_bad)
      return false;
    else if (!a.empty() && a[0] != '-' && opcode < 0)
      opcode = strtol(a.c_str(), nullptr, 10);
    else
      return false;
    return true;
  };
  // The statistics queries take options of their own (stats_cmds.h): the
  // words before the command are the connection's.
  for (int i = 1; i < argc; ++i) {
    if (!IsStatsCommand(argv[i])) continue;
    if (!ParseClientArgs(i, argv, &conn, own) || opcode >= 0 || group || quota) return Usage();
    if (AuthFile r = ResolveAuthFile(&conn); r != AuthFile::kOk) return r == AuthFile::kConflict ? Usage() : 1;
    return RunStatsCommand(conn, timeout_ms, std::vector<std::string>(argv + i, argv + argc));
  }
  if (!ParseClientArgs(argc, argv, &conn, own)) return Usage();
  if (group) {
    if (AuthFile r = ResolveAuthFile(&conn); r != AuthFile::kOk) return r == AuthFile::kConflict ? Usage() : 1;
    return RunGroupCommand(conn, udp, timeout_ms, group_words);
  }
  if (quota) {
    if (AuthFile r = ResolveAuthFile(&conn); r != AuthFile::kOk) return r == AuthFile::kConflict ? Usage() : 1;
    return RunQuotaCommand(conn, timeout_ms, group_words);
  }
  if (link) {
    if (AuthFile r = ResolveAuthFile(&conn); r != AuthFile::kOk) return r == AuthFile::kConflict ? Usage() : 1;
    return RunLinkCommand(conn, timeout_ms, group_words);
  }
  if (nic) {
    if (AuthFile r = ResolveAuthFile(&conn); r != AuthFile::kOk) return r == AuthFile::kConflict ? Usage() : 1;
    return RunNicCommand(conn, timeout_ms, group_words);
  }
  if (opcode <= 0 || opcode > 65535) return Usage();
  if (AuthFile r = ResolveAuthFile(&conn); r != AuthFile::kOk) return r == AuthFile::kConflict ? Usage() : 1;

  cmd.osd = osd;
  typed.udp = udp;
  // --ack and --ack-id name the same thing for their two kinds of request.
  if (cmd.ack.empty() && typed.has_ack) cmd.ack = typed.ack_id;
  if (!typed.has_ack && !cmd.ack.empty()) {
    typed.has_ack = true;
    typed.ack_id = cmd.ack;
  }
  std::unique_ptr<NetMessage> req = BuildOsdCmd(static_cast<uint16_t>(opcode), cmd);
  if (req) {
    if (typed.features >= 0) req->header.featureFlags = static_cast<uint16_t>(typed.features);
    if (udp) {
      std::vector<char> answer = DatagramExchange(*req, conn.host, conn.port, conn.bind, timeout_ms);
      NetMessageHeader h;
      if (answer.size() < NetMessageHeader::kLength ||
          !NetMessageHeader::Parse(answer.data(), answer.size(), &h)) {
        fprintf(stderr, "no answer\n");
        return 1;
      }
      printf("op=%u (%s) len=%u features=0x%x flags=0x%x osd=%u\npayload=", h.opcode,
             OpCodes::ToStr(h.opcode).c_str(), h.msgLength, h.featureFlags, h.msgFlags, h.aux16);
      for (size_t i = NetMessageHeader::kLength; i < answer.size(); ++i)
        printf("%02x", static_cast<unsigned char>(answer[i]));
      printf("\n");
      return 0;
    }
  } else {
    req = BuildAckNotice(static_cast<uint16_t>(opcode), typed);
    if (!req && no_payload) req = std::make_unique<SimpleMsg>(static_cast<uint16_t>(opcode));
    if (!req) req = std::make_unique<SimpleIntMsg>(static_cast<uint16_t>(opcode), value);
    req->header.aux16 = osd;
    if (typed.features >= 0) req->header.featureFlags = static_cast<uint16_t>(typed.features);
    if (udp) return SendDatagram(conn, *req, timeout_ms);
  }

  try {
    std::unique_ptr<StandardSocket> sock = OpenChannel(conn, false);
    StandardSocket& s = *sock;
    SendMsg(s, *req);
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
    if (!payload.empty()) s.RecvExactDeadline(payload.data(), payload.size(), 0, timeout_ms, timeout_ms);
    printf("op=%u (%s) len=%u features=0x%x flags=0x%x osd=%u\n", h.opcode, OpCodes::ToStr(h.opcode).c_str(),
           h.msgLength, h.featureFlags, h.msgFlags, h.aux16);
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
