#include "tools/zarn-client/link_cmds.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "net/message/net_message_header.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"
#include "tiering/bucket_link_chunk_op_msgs.h"
#include "tools/common/tool_cli.h"

namespace {

using s3link::BucketLinkChunkOpMsg;
using s3link::BucketLinkChunkOpRespMsg;

struct LinkWords {
  std::map<std::string, std::string> kv;
  std::string Get(const char* k, const char* d) const {
    auto it = kv.find(k);
    return it == kv.end() ? std::string(d) : it->second;
  }
  int64_t Int(const char* k, int64_t d) const {
    auto it = kv.find(k);
    return it == kv.end() ? d : toolcli::WordInt(k, it->second);
  }
};

void Build(const LinkWords& w, BucketLinkChunkOpMsg& m) {
  m.op = static_cast<int32_t>(w.Int("op", 0));
  FileS3Info& s = m.s3.s3i;
  s.buckets.default_bucket_id = static_cast<uint32_t>(w.Int("bucket", 0));
  s.buckets.second_bucket_id = static_cast<uint32_t>(w.Int("bucket2", 0));
  s.buckets.state = static_cast<uint8_t>(w.Int("state", S3BucketInfo::kUp));
  s.buckets.consistency = static_cast<uint8_t>(w.Int("consistency", 0));
  s.ons3 = static_cast<uint32_t>(w.Int("ons3", 0));
  s.link = static_cast<uint32_t>(w.Int("link", 0));
  s.strip = static_cast<uint32_t>(w.Int("strip", 0));
  s.key = w.Get("key", "");
  s.etag = w.Get("etag", "");
  s.s3size = w.Int("s3size", -1);
  m.s3.s3off = w.Int("s3off", 0);
  m.unread_flag = w.Int("flag", 0) != 0;
  m.idx = w.Int("idx", 0);
  m.width = static_cast<uint32_t>(w.Int("width", 0));
  m.fsize = w.Int("fsize", 0);
  m.osd = static_cast<uint16_t>(w.Int("osd", 0));
  m.chunk_id = w.Get("chunk", "");
  m.path_info.ownerId = static_cast<uint32_t>(w.Int("owner", 0));
  m.path_info.parentEntryId = w.Get("parent", "");
  m.upload = w.Get("upload", "");
  m.put_bid = static_cast<uint32_t>(w.Int("put_bid", 0));
  m.partno = static_cast<uint32_t>(w.Int("partno", 0));
  m.stripe_chunks = static_cast<uint16_t>(w.Int("chunks", 0));
  m.s3_key = w.Get("s3_key", "");
  m.project_id = static_cast<uint64_t>(w.Int("project", 0));
  m.ec_block_size = static_cast<int32_t>(w.Int("block_size", 0));
  m.ec_start_index = static_cast<uint32_t>(w.Int("start_index", 0));
  m.header.featureFlags = static_cast<uint16_t>(w.Int("features", 0));
  if (w.kv.count("version")) {
    m.header.msgFlags |= NetMessageHeader::kFlagPrefix;
    m.prefixValue = static_cast<uint32_t>(w.Int("version", 0));
  }
}

int PrintAnswer(const std::string& wire) {
  NetMessageHeader h;
  if (wire.size() < NetMessageHeader::kLength || !NetMessageHeader::Parse(wire.data(), wire.size(), &h)) {
    printf("no answer\n");
    return 3;
  }
  BucketLinkChunkOpRespMsg a;
  a.header = h;
  if (h.opcode != BucketLinkChunkOpRespMsg::kOpcode ||
      !a.DecodePayload(wire.data() + NetMessageHeader::kLength, wire.size() - NetMessageHeader::kLength)) {
    printf("op=%u undecodable answer\n", h.opcode);
    return 1;
  }
  printf("op=%u need_upload=%d err=%s osd=%u parts=%zu\n", h.opcode, a.need_upload,
         toolcli::ResultText(a.err).c_str(), a.osd, a.parts.size());
  for (const auto& p : a.parts) printf("part=%d etag=%s\n", p.part_number, p.etag.c_str());
  return a.err == 0 ? 0 : 1;
}

}  // namespace

int RunLinkCommand(const ClientConnOptions& conn, int timeout_ms, const std::vector<std::string>& words) {
  LinkWords w;
  for (const std::string& word : words) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) {
      return toolcli::UsageError("zarn-client", "link KEY=VALUE...: not a pair: " + word);
    }
    w.kv[word.substr(0, eq)] = word.substr(eq + 1);
  }
  BucketLinkChunkOpMsg m;
  try {
    Build(w, m);
  } catch (const std::invalid_argument& e) {
    return toolcli::UsageError("zarn-client", std::string("link: ") + e.what());
  }
  try {
    std::unique_ptr<StandardSocket> sock = OpenChannel(conn, false);
    SendMsg(*sock, m);
    return PrintAnswer(RecvWholeMessage(*sock, timeout_ms));
  } catch (const SocketException& e) {
    printf("no answer\n");
    fprintf(stderr, "%s: %s\n", e.name().c_str(), e.what());
    return 3;
  }
}
