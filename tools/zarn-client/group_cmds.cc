#include "tools/zarn-client/group_cmds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cluster/groups/group_msgs.h"
#include "net/message/op_codes.h"
#include "net/sock/standard_socket.h"
#include "tools/common/tool_cli.h"

namespace {

using Words = std::map<std::string, std::string>;

bool ParseWords(const std::vector<std::string>& words, Words* out, std::string* err) {
  for (size_t i = 1; i < words.size(); i++) {
    const size_t eq = words[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      *err = "not key=value: " + words[i];
      return false;
    }
    (*out)[words[i].substr(0, eq)] = words[i].substr(eq + 1);
  }
  return true;
}

unsigned long Num(const Words& w, const char* key, unsigned long dflt = 0) {
  auto it = w.find(key);
  return it == w.end() ? dflt : static_cast<unsigned long>(toolcli::WordInt(key, it->second));
}

std::vector<uint16_t> Osds(const Words& w) {
  std::vector<uint16_t> out;
  auto it = w.find("osds");
  if (it == w.end()) return out;
  const std::string& s = it->second;
  for (size_t p = 0; p < s.size();) {
    size_t q = s.find('/', p);
    if (q == std::string::npos) q = s.size();
    out.push_back(static_cast<uint16_t>(toolcli::WordInt("osds", s.substr(p, q - p))));
    p = q + 1;
  }
  return out;
}

template <class Msg>
void SetAck(Msg* msg, const Words& w, GroupCommand* out) {
  auto it = w.find("ack");
  if (it != w.end()) out->ack_id = it->second;
  msg->SetAckId(out->ack_id);
}

template <class Msg>
void SetRemove(Msg* msg, const Words& w) {
  msg->groupId = static_cast<uint16_t>(Num(w, "gid"));
  msg->checkOnly = Num(w, "check") != 0;
  msg->force = Num(w, "force") != 0;
}

// Reads one answer from a stream; empty on a time-out or a bad length.
std::string RecvAnswer(StandardSocket& s, int timeout_ms) {
  char hdr[NetMessageHeader::kLength];
  s.RecvExactDeadline(hdr, sizeof(hdr), 0, timeout_ms, timeout_ms);
  NetMessageHeader h;
  NetMessageHeader::Parse(hdr, sizeof(hdr), &h);
  constexpr uint32_t kMaxAnswer = 1024 * 1024;
  if (h.msgLength < NetMessageHeader::kLength || h.msgLength > kMaxAnswer) return {};
  std::string wire(hdr, sizeof(hdr));
  wire.resize(h.msgLength);
  if (h.msgLength > sizeof(hdr))
    s.RecvExactDeadline(wire.data() + sizeof(hdr), h.msgLength - sizeof(hdr), 0, timeout_ms, timeout_ms);
  return wire;
}

std::string SendDatagram(const ClientConnOptions& conn, const std::string& wire, int timeout_ms) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string answer;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(conn.port);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (inet_pton(AF_INET, conn.host.c_str(), &to.sin_addr) == 1 &&
      (conn.bind.empty() || (inet_pton(AF_INET, conn.bind.c_str(), &from.sin_addr) == 1 &&
                             bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0)) &&
      sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
          static_cast<ssize_t>(wire.size())) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) == 1) {
      answer.resize(65536);
      const ssize_t n = recv(fd, answer.data(), answer.size(), 0);
      answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
  }
  close(fd);
  return answer;
}

int PrintAnswer(const std::string& wire) {
  NetMessageHeader h;
  if (wire.size() < NetMessageHeader::kLength || !NetMessageHeader::Parse(wire.data(), wire.size(), &h)) {
    printf("no answer\n");
    return 3;
  }
  printf("op=%u (%s)\n", h.opcode, OpCodes::ToStr(h.opcode).c_str());
  const char* payload = wire.data() + NetMessageHeader::kLength;
  const size_t len = wire.size() - NetMessageHeader::kLength;
  auto decoded = [&](NetMessage& m) {
    m.header = h;
    return m.DecodePayload(payload, len);
  };
  switch (h.opcode) {
    case OpCodes::kSetECGroupResp:
    case OpCodes::kSetMirrorGroupResp:
    case OpCodes::kSetStandbyGroupResp: {
      SetECGroupRespMsg r;  // the three share one layout
      if (!decoded(r)) break;
      printf("result=%s group_id=%u\n", toolcli::ResultText(r.result).c_str(), r.groupId);
      return r.result == 0 ? 0 : 1;
    }
    case OpCodes::kRemoveECGroupResp:
    case OpCodes::kRemoveMirrorGroupResp:
    case OpCodes::kRemoveStandbyGroupResp: {
      RemoveECGroupRespMsg r;
      if (!decoded(r)) break;
      printf("result=%s\n", toolcli::ResultText(r.result).c_str());
      return r.result == 0 ? 0 : 1;
    }
    case OpCodes::kAck: {
      AckMsg r;
      if (!decoded(r)) break;
      printf("ack=%.*s\n", static_cast<int>(r.Text().size()), r.Text().data());
      return 0;
    }
    default: break;
  }
  printf("undecodable answer\n");
  return 1;
}

bool BuildGroupCommandOrThrow(const std::vector<std::string>& words, GroupCommand* out, std::string* err) {
  Words w;
  if (words.empty()) {
    *err = "no group command";
    return false;
  }
  if (!ParseWords(words, &w, err)) return false;
  const std::string& kind = words[0];
  if (kind == "set-ec") {
    auto m = std::make_unique<SetECGroupMsg>();
    m->groupId = static_cast<uint16_t>(Num(w, "gid"));
    m->k = static_cast<uint16_t>(Num(w, "k"));
    m->m = static_cast<uint16_t>(Num(w, "m"));
    m->masterOsdId = static_cast<uint16_t>(Num(w, "master"));
    m->osdIds = Osds(w);
    m->allowUpdate = Num(w, "update") != 0;
    SetAck(m.get(), w, out);
    out->msg = std::move(m);
  } else if (kind == "set-mirror") {
    auto m = std::make_unique<SetMirrorGroupMsg>();
    m->nodeType = static_cast<uint32_t>(Num(w, "node_type", 2));
    m->masterOsdId = static_cast<uint16_t>(Num(w, "master"));
    m->slaveOsdId = static_cast<uint16_t>(Num(w, "slave"));
    m->groupId = static_cast<uint16_t>(Num(w, "gid"));
    m->allowUpdate = Num(w, "update") != 0;
    SetAck(m.get(), w, out);
    out->msg = std::move(m);
  } else if (kind == "set-standby") {
    auto m = std::make_unique<SetStandbyGroupMsg>();
    m->masterOsdId = static_cast<uint16_t>(Num(w, "master"));
    m->standbyOsdId = static_cast<uint16_t>(Num(w, "standby"));
    m->groupId = static_cast<uint16_t>(Num(w, "gid"));
    m->allowUpdate = Num(w, "update") != 0;
    SetAck(m.get(), w, out);
    out->msg = std::move(m);
  } else if (kind == "rm-ec" || kind == "rm-mirror") {
    std::unique_ptr<NetMessage> msg;
    if (kind == "rm-ec") {
      auto m = std::make_unique<RemoveECGroupMsg>();
      m->nodeType = static_cast<uint32_t>(Num(w, "node_type", 2));
      SetRemove(m.get(), w);
      msg = std::move(m);
    } else {
      auto m = std::make_unique<RemoveMirrorGroupMsg>();
      m->nodeType = static_cast<uint32_t>(Num(w, "node_type", 2));
      SetRemove(m.get(), w);
      msg = std::move(m);
    }
    out->msg = std::move(msg);
  } else if (kind == "rm-standby") {
    auto m = std::make_unique<RemoveStandbyGroupMsg>();
    SetRemove(m.get(), w);
    out->msg = std::move(m);
  } else {
    *err = "unknown group command: " + kind;
    return false;
  }
  return true;
}

}  // namespace

bool BuildGroupCommand(const std::vector<std::string>& words, GroupCommand* out, std::string* err) {
  try {
    return BuildGroupCommandOrThrow(words, out, err);
  } catch (const std::invalid_argument& e) {
    *err = e.what();
    return false;
  }
}

int RunGroupCommand(const ClientConnOptions& conn, bool udp, int timeout_ms,
                    const std::vector<std::string>& words) {
  GroupCommand cmd;
  std::string err;
  if (!BuildGroupCommand(words, &cmd, &err)) {
    return toolcli::UsageError("zarn-client", "group: " + err);
  }
  if (udp) {
    std::string wire(cmd.msg->MeasureMessage(), '\0');
    Encoder enc = cmd.msg->EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size()));
    if (enc.Failed()) return 1;
    return PrintAnswer(SendDatagram(conn, wire, timeout_ms));
  }
  try {
    std::unique_ptr<StandardSocket> sock = OpenChannel(conn, false);
    SendMsg(*sock, *cmd.msg);
    return PrintAnswer(RecvAnswer(*sock, timeout_ms));
  } catch (const SocketException& e) {
    // A refused command gets no answer: the read times out.
    printf("no answer\n");
    fprintf(stderr, "%s: %s\n", e.name().c_str(), e.what());
    return 3;
  }
}
