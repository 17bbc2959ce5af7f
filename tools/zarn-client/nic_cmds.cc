#include "tools/zarn-client/nic_cmds.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/message/net_message_header.h"
#include "net/server/peer_nic_list.h"
#include "net/sock/standard_socket.h"
#include "nic/network_card.h"
#include "nic/nic_msgs.h"
#include "tools/common/tool_cli.h"

namespace {

void PrintNics(const char* kind, const std::list<NicAddress>& nics) {
  for (const NicAddress& n : nics)
    printf("%s name=%s ip=%s type=%s state=%s protocol=%u\n", kind, n.name.c_str(),
           NetworkCard::AddrText(n.ip).c_str(), n.TypeToStr().c_str(), NicStateOf(n) == 0 ? "up" : "down",
           NicProtocolOf(n));
}

void PrintMarks(const std::vector<DumpNicStatusData>& recs) {
  for (const DumpNicStatusData& d : recs)
    for (const UnreachablePeer& p : d.unreachable_peers)
      printf("%u %s %s %s %llu\n", d.node_id, d.is_sync ? "sync" : "conn", d.ip.c_str(), p.local.c_str(),
             static_cast<unsigned long long>(p.secs));
}

}  // namespace

int RunNicCommand(const ClientConnOptions& conn, int timeout_ms, const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "dump") {
    return toolcli::UsageError("zarn-client", "nic: dump [type=N]");
  }
  DumpNicStatusMsg req;
  for (size_t i = 1; i < words.size(); ++i) {
    int64_t type = 0;
    if (words[i].rfind("type=", 0) != 0 || !toolcli::ParseInt(words[i].substr(5), INT32_MIN, INT32_MAX, &type))
      return toolcli::UsageError("zarn-client", "nic dump: not type=N: " + words[i]);
    req.node_type = static_cast<int32_t>(type);
  }
  std::string wire;
  try {
    std::unique_ptr<StandardSocket> sock = OpenChannel(conn, false);
    std::vector<char> buf(4096);
    Encoder enc = req.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
    sock->Send(buf.data(), enc.length(), 0);
    wire = RecvWholeMessage(*sock, timeout_ms);
  } catch (const std::exception& e) {
    fprintf(stderr, "failed: %s\n", e.what());
  }
  NetMessageHeader h;
  if (wire.size() < NetMessageHeader::kLength || !NetMessageHeader::Parse(wire.data(), wire.size(), &h)) {
    printf("no answer\n");
    return 3;
  }
  printf("op=%u (%s)\n", h.opcode, OpCodes::ToStr(h.opcode).c_str());
  DumpNicStatusRespMsg a;
  a.header = h;
  if (h.opcode != DumpNicStatusRespMsg::kOpcode ||
      !a.DecodePayload(wire.data() + NetMessageHeader::kLength, wire.size() - NetMessageHeader::kLength)) {
    printf("undecodable answer\n");
    return 1;
  }
  printf("result=%s\n", toolcli::ResultText(a.result).c_str());
  PrintNics("local", a.local_nics);
  PrintNics("sync", a.sync_nics);
  printf("node pool peer local age\n");
  PrintMarks(a.mgr_status);
  PrintMarks(a.mds_status);
  PrintMarks(a.oss_status);
  return a.result == 0 ? 0 : 1;
}
