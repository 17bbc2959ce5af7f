#include "tools/zarn-client/quota_cmds.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "net/message/catalogue/quota_info_msgs.h"
#include "net/message/net_message_header.h"
#include "net/sock/standard_socket.h"
#include "tools/common/tool_cli.h"

namespace {

std::map<std::string, std::string> Words(const std::vector<std::string>& words, size_t from) {
  std::map<std::string, std::string> kv;
  for (size_t i = from; i < words.size(); ++i) {
    const size_t eq = words[i].find('=');
    if (eq != std::string::npos) kv[words[i].substr(0, eq)] = words[i].substr(eq + 1);
  }
  return kv;
}

template <class T>
std::list<T> Ids(const std::string& text) {
  std::list<T> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, '/'))
    if (!part.empty()) out.push_back(static_cast<T>(toolcli::WordInt("ids", part)));
  return out;
}

std::unique_ptr<NetMessage> BuildInfo(const std::map<std::string, std::string>& kv) {
  auto m = std::make_unique<GetQuotaInfoMsg>();
  auto get = [&](const char* k, const char* d) {
    auto it = kv.find(k);
    return it == kv.end() ? std::string(d) : it->second;
  };
  m->type = get("type", "user") == "group" ? QuotaDataType_GROUP : QuotaDataType_USER;
  if (kv.count("ids")) {
    m->query_type = QuotaQueryType_ID_LIST;
    m->id_list.own = Ids<uint32_t>(get("ids", ""));
  } else if (kv.count("first")) {
    m->query_type = QuotaQueryType_ID_RANGE;
    m->id_range_start = static_cast<uint32_t>(toolcli::WordInt("first", get("first", "0")));
    m->id_range_end = static_cast<uint32_t>(toolcli::WordInt("last", get("last", "0")));
  } else {
    m->query_type = QuotaQueryType_SINGLE_ID;
    m->id_range_start = static_cast<uint32_t>(toolcli::WordInt("id", get("id", "0")));
  }
  if (kv.count("query")) m->query_type = static_cast<int32_t>(toolcli::WordInt("query", get("query", "1")));
  const std::string sel = get("select", "all");
  m->target_selection = sel == "single"  ? QuotaTargetSelection_SINGLE
                        : sel == "alias" ? QuotaTargetSelection_SINGLE_ALIAS
                        : sel == "all"   ? QuotaTargetSelection_ALL
                                         : static_cast<int32_t>(toolcli::WordInt("select", sel));
  m->target_osd_id = static_cast<uint16_t>(toolcli::WordInt("osd", get("osd", "0")));
  return m;
}

std::unique_ptr<NetMessage> BuildProject(const std::map<std::string, std::string>& kv) {
  auto m = std::make_unique<GetProjectQuotaDataMsg>();
  auto get = [&](const char* k, const char* d) {
    auto it = kv.find(k);
    return it == kv.end() ? std::string(d) : it->second;
  };
  m->id = static_cast<uint16_t>(toolcli::WordInt("id", get("id", "0")));
  m->project_ids.own = Ids<uint64_t>(get("ids", ""));
  m->header.featureFlags = static_cast<uint16_t>(toolcli::WordInt("bits", get("bits", "0")));
  m->multiplier = static_cast<int32_t>(toolcli::WordInt("multiplier", get("multiplier", "1")));
  return m;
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
  if (h.opcode == GetQuotaInfoRespMsg::kOpcode) {
    GetQuotaInfoRespMsg a;
    a.header = h;
    if (!a.DecodePayload(payload, len)) {
      printf("undecodable answer\n");
      return 1;
    }
    printf("support=%d count=%zu\n", a.quota_inode_support, a.records.get().size());
    for (const QuotaData& d : a.records.get())
      printf("id=%u type=%d size=%llu inodes=%llu valid=%d\n", d.id, d.type,
             static_cast<unsigned long long>(d.size), static_cast<unsigned long long>(d.inodes), d.valid ? 1 : 0);
    return 0;
  }
  if (h.opcode == GetProjectQuotaDataRespMsg::kOpcode) {
    GetProjectQuotaDataRespMsg a;
    a.header = h;
    if (!a.DecodePayload(payload, len)) {
      printf("undecodable answer\n");
      return 1;
    }
    printf("result=%s count=%zu features=0x%x\n", toolcli::ResultText(a.result).c_str(), a.records.size(),
           h.featureFlags);
    for (const ProjectQuotaRecord& r : a.records)
      printf("project=%lld used=%lld local=%lld s3=%lld mixed=%lld\n", static_cast<long long>(r.project_id),
             static_cast<long long>(r.used_count), static_cast<long long>(r.local_used),
             static_cast<long long>(r.s3_used), static_cast<long long>(r.mixed_used));
    return a.result == 0 ? 0 : 1;
  }
  printf("unexpected answer\n");
  return 1;
}

}  // namespace

int RunQuotaCommand(const ClientConnOptions& conn, int timeout_ms, const std::vector<std::string>& words) {
  if (words.empty() || (words[0] != "info" && words[0] != "project")) {
    return toolcli::UsageError("zarn-client", "quota: info|project KEY=VALUE...");
  }
  const auto kv = Words(words, 1);
  std::unique_ptr<NetMessage> req;
  try {
    req = words[0] == "info" ? BuildInfo(kv) : BuildProject(kv);
  } catch (const std::invalid_argument& e) {
    return toolcli::UsageError("zarn-client", std::string("quota: ") + e.what());
  }
  try {
    std::unique_ptr<StandardSocket> sock = OpenChannel(conn, false);
    SendMsg(*sock, *req);
    return PrintAnswer(RecvWholeMessage(*sock, timeout_ms));
  } catch (const SocketException& e) {
    printf("no answer\n");
    fprintf(stderr, "%s: %s\n", e.name().c_str(), e.what());
    return 3;
  }
}
