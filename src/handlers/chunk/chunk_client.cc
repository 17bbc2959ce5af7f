#include "handlers/chunk/chunk_client.h"

#include <cstring>
#include <vector>

#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/special_resp_msg.h"
#include "net/sock/socket.h"

namespace {

void SendMessage(Socket* s, const NetMessage& m) {
  std::vector<char> buf(m.MeasureMessage());
  Encoder e = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  if (e.Failed()) throw SocketException("cannot encode request");
  s->Send(buf.data(), e.length(), 0);
}

}  // namespace

int64_t ChunkClient::Write(const ChunkTarget& t, const std::string& chunk_id, int64_t off, const char* data,
                           int64_t len) {
  WriteChunkMsg m;
  std::string fh = "0#" + chunk_id;
  m.SetFh(fh);
  m.off = off;
  m.count = len;
  m.flags = t.write_flags;
  m.header.featureFlags = t.write_features;
  m.client = t.session;
  m.osd = t.osd;
  m.path_info = t.path_info;
  m.user = t.user;
  m.group = t.group;
  m.proj = t.project;
  SendMessage(sock_, m);
  if (len > 0) sock_->Send(data, static_cast<uint64_t>(len), 0);
  char ans[48];
  sock_->RecvExactT(ans, sizeof(ans), 0, timeout_ms_);
  NetMessageHeader h;
  NetMessageHeader::Parse(ans, sizeof(ans), &h);
  if (h.opcode != WriteChunkRespMsg::kOpcode || h.msgLength != sizeof(ans))
    throw SocketException("unexpected answer to a chunk write");
  int64_t v;
  std::memcpy(&v, ans + 40, 8);
  return v;
}

int64_t ChunkClient::Read(const ChunkTarget& t, const std::string& chunk_id, int64_t off, int64_t len, char* out,
                          int64_t* got) {
  ReadChunkMsg m;
  std::string fh = "0#" + chunk_id;
  m.SetFh(fh);
  m.off = off;
  m.len = len;
  m.access_flags = t.read_flags;
  m.header.featureFlags = t.read_features;
  m.session_id = t.session;
  m.osd = t.osd;
  m.path_info = t.path_info;
  m.ec_block_size = t.ec_block_size;
  m.ec_start_index = t.ec_start_index;
  m.projid = t.project;
  SendMessage(sock_, m);
  *got = 0;
  for (;;) {
    int64_t w;
    sock_->RecvExactT(&w, 8, 0, timeout_ms_);
    if (w <= 0) return w;
    // The stream never carries more than asked; anything else is a broken peer.
    if (w > len - *got) throw SocketException("read stream longer than requested");
    sock_->RecvExactT(out + *got, static_cast<uint64_t>(w), 0, timeout_ms_);
    *got += w;
  }
}

ChunkAnswer ChunkClient::Call(const NetMessage& req, NetMessage& resp) {
  // Answers of the maintenance requests are small; anything larger is not
  // one of them.
  constexpr uint32_t kMaxAnswer = 1 << 20;
  SendMessage(sock_, req);
  char head[NetMessageHeader::kLength];
  sock_->RecvExactT(head, sizeof(head), 0, timeout_ms_);
  NetMessageHeader h;
  NetMessageHeader::Parse(head, sizeof(head), &h);
  if (h.msgLength < NetMessageHeader::kLength || h.msgLength > kMaxAnswer)
    throw SocketException("unexpected answer length");
  std::vector<char> payload(h.msgLength - NetMessageHeader::kLength);
  if (!payload.empty()) sock_->RecvExactT(payload.data(), payload.size(), 0, timeout_ms_);
  ChunkAnswer a;
  a.opcode = h.opcode;
  if (h.opcode == SpecialRespMsg::kOpcode) {
    SpecialRespMsg s;
    s.header = h;
    if (s.DecodePayload(payload.data(), payload.size())) {
      a.code = s.value;
      a.text.assign(s.text, s.text_len);
    }
    return a;
  }
  if (h.opcode != resp.opcode()) return a;
  resp.header = h;
  a.ok = resp.DecodePayload(payload.data(), payload.size());
  return a;
}
