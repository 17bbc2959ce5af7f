// Test client: connects to a storage server, optionally authenticates and
// announces itself, sends one request with an i32 (or no) payload and prints
// the answer's header and payload; or one of the commands below.
//
//   zarn-client [connection options] [--osd N] [--value V | --no-payload] [--timeout-ms MS]
//               [--path P] [--ack ID] [--raw] [--ack-id ID] [--features N] [--udp] OPCODE
//   zarn-client [connection options] [--udp] [--timeout-ms MS] group COMMAND KEY=VALUE...
//               (the group commands: group_cmds.h)
//   zarn-client [connection options] [--timeout-ms MS] quota info|project KEY=VALUE...
//               (the usage queries: quota_cmds.h)
//   zarn-client [connection options] [--timeout-ms MS] link KEY=VALUE...
//               (the bucket-link chunk operation: link_cmds.h)
//   zarn-client [connection options] [--timeout-ms MS] nic dump [type=N]
//               (the NIC status dump: nic_cmds.h)
//   zarn-client [connection options] debug|clientstats|highres|ossdata|nodeinfo ...
//               (the statistics and debug queries: stats_cmds.h)
//   zarn-client [connection options] resync-status OSD [PEER] | migrate-status [--watch S [--count N]]
//               (the progress of resync and migration: progress_cmds.h)
//
// The osd commands (1027, 1127, 1129, 1135, 1137, 2031) are sent with the
// payload their handler decodes: --osd the osd id, --path the directory of an
// add, --ack the ack id of an unmap, --raw the unscaled stat; --udp sends the
// request as one datagram to the port (from --bind) and prints the answer.
// --ack-id sends a refresh notice carrying that ack id; --features sets the
// header's feature bits (typed_requests.h). The options before a command
// may also follow it.
//
// --auth-file names the daemon's conn_auth_file: the value sent first (4007)
// is derived from it as the daemon derives it; --auth sends a raw value.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/message/op_codes.h"
#include "net/message/request_msgs.h"
#include "net/message/simple_msgs.h"
#include "net/sock/standard_socket.h"
#include "tools/common/client_conn.h"
#include "tools/common/tool_cli.h"
#include "tools/zarn-client/group_cmds.h"
#include "tools/zarn-client/link_cmds.h"
#include "tools/zarn-client/nic_cmds.h"
#include "tools/zarn-client/osd_cmd_payloads.h"
#include "tools/zarn-client/progress_cmds.h"
#include "tools/zarn-client/quota_cmds.h"
#include "tools/zarn-client/stats_cmds.h"
#include "tools/zarn-client/typed_requests.h"

namespace {

constexpr const char* kTool = "zarn-client";

// A command whose words are key=value pairs (or free words) after it.
CLI::App* WordsCommand(CLI::App& app, const std::string& name, const std::string& help,
                       std::vector<std::string>* words) {
  CLI::App* sub = app.add_subcommand(name, help);
  sub->add_option("WORDS", *words, "the command's words")->required();
  return sub;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Test client of a storage server: one request and its answer, or one of the commands."};
  toolcli::Setup(app, kTool);
  ClientConnOptions conn;
  AddConnOptions(app, &conn);
  bool no_payload = false;
  uint16_t osd = 0;
  int32_t value = 0;
  int timeout_ms = 10000;
  uint16_t opcode = 0;
  bool udp = false;
  OsdCmdArgs cmd;
  TypedOptions typed;
  const std::string grp = "Request";
  CLI::Option* opcode_opt =
      toolcli::AddInt(app, "OPCODE", &opcode, "the request's opcode (without a command)", 1)->group(grp);
  toolcli::AddInt(app, "--osd", &osd, "the header's osd word; the osd of the osd commands")->group(grp);
  CLI::Option* value_opt = toolcli::AddInt(app, "--value", &value, "the i32 payload (0)")->group(grp);
  app.add_flag("--no-payload", no_payload, "send no payload")->excludes(value_opt)->group(grp);
  toolcli::AddInt(app, "--timeout-ms", &timeout_ms, "how long an answer may take (10000)", 1)->group(grp);
  app.add_option("--path", cmd.path, "the directory of an osd add (1127)")->group(grp);
  app.add_option("--ack", cmd.ack, "the ack id of an unmap (1027)")->group(grp);
  app.add_flag("--raw", cmd.raw, "the unscaled osd stat (2031)")->group(grp);
  app.add_option_function<std::string>(
         "--ack-id",
         [&typed](const std::string& v) {
           typed.has_ack = true;
           typed.ack_id = v;
         },
         "send a refresh notice carrying this ack id")
      ->group(grp);
  toolcli::AddInt(app, "--features", &typed.features, "the header's feature bits", 0, 0xffff)->group(grp);
  app.add_flag("--udp", udp, "send as one datagram to the port")->group(grp);

  app.fallthrough();
  std::vector<std::string> words;
  WordsCommand(app, "group", "a set or remove group command as the mgr sends it (group_cmds.h)", &words);
  WordsCommand(app, "quota", "the usage queries: info|project KEY=VALUE... (quota_cmds.h)", &words);
  WordsCommand(app, "link", "a bucket-link chunk operation: KEY=VALUE... (link_cmds.h)", &words);
  WordsCommand(app, "nic", "the NIC status dump: dump [type=N]", &words);
  StatsFlags stats;
  AddStatsCommands(app, &stats);
  ProgressArgs progress;
  AddProgressCommands(app, &progress);
  app.require_subcommand(0, 1);
  if (int rc = toolcli::Parse(app, argc, argv); rc >= 0) return rc;

  const std::string command = app.get_subcommands().empty() ? "" : app.get_subcommands().front()->get_name();
  if (!command.empty() && opcode_opt->count() > 0)
    return toolcli::UsageError(kTool, "an OPCODE and the command " + command + ": give one of them");
  if (command.empty() && opcode_opt->count() == 0)
    return toolcli::UsageError(kTool, "no OPCODE and no command (see --help)");
  if (AuthFile r = ResolveAuthFile(&conn); r != AuthFile::kOk)
    return r == AuthFile::kConflict ? toolcli::UsageError(kTool, "--auth excludes --auth-file") : 1;
  if (IsStatsCommand(command)) return RunStatsCommand(conn, timeout_ms, command, stats);
  if (IsProgressCommand(command)) return RunProgressCommand(conn, timeout_ms, command, progress);
  if (command == "group") return RunGroupCommand(conn, udp, timeout_ms, words);
  if (command == "quota") return RunQuotaCommand(conn, timeout_ms, words);
  if (command == "link") return RunLinkCommand(conn, timeout_ms, words);
  if (command == "nic") return RunNicCommand(conn, timeout_ms, words);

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
