#include "tools/common/ec_write_client.h"

#include <cstring>
#include <vector>

#include "ec/ec_write_chunk_msg.h"
#include "net/message/net_message_header.h"
#include "net/message/request_msgs.h"
#include "net/sock/socket.h"

std::string ECWriteClient::Encode(const ECWriteTarget& t, const std::string& chunk, int64_t off, int64_t cnt) {
  ECWriteChunkMsg m;
  m.header.featureFlags = t.features;
  m.session_id = t.session;
  m.fh = "0#" + chunk;
  m.osd = (t.features & 0x1) != 0 ? t.osd : t.group;
  m.start_index = t.start_index;
  m.path_info = t.path_info;
  m.access_flags = t.access_flags;
  m.block_size = t.block_size;
  m.off = off;
  m.cnt = cnt;
  m.loff = t.loff;
  m.lcnt = t.lcnt;
  m.task_id = t.task_id;
  if (t.gds != nullptr) m.gds = *t.gds;
  if (t.s3 != nullptr) {
    m.header.featureFlags |= ECWriteChunkMsg::kS3;
    m.s3 = *t.s3;
  }
  if (t.width != 0) {
    m.header.featureFlags |= ECWriteChunkMsg::kWidth;
    m.width = t.width;
  }
  std::vector<char> buf(m.MeasureMessage());
  Encoder e = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  if (e.Failed()) throw SocketException("cannot encode the EC write request");
  return std::string(buf.data(), e.length());
}

void ECWriteClient::SendRequest(const ECWriteTarget& t, const std::string& chunk, int64_t off, int64_t cnt) {
  std::string req = Encode(t, chunk, off, cnt);
  sock_->Send(req.data(), req.size(), 0);
}

int64_t ECWriteClient::RecvAnswer() {
  char ans[48];
  sock_->RecvExactT(ans, sizeof(ans), 0, timeout_ms_);
  NetMessageHeader h;
  NetMessageHeader::Parse(ans, sizeof(ans), &h);
  if (h.opcode != ECWriteChunkRespMsg::kOpcode || h.msgLength != sizeof(ans))
    throw SocketException("unexpected answer to an EC write: opcode " + std::to_string(h.opcode) + " length " +
                          std::to_string(h.msgLength));
  int64_t v;
  std::memcpy(&v, ans + 40, 8);
  return v;
}

int64_t ECWriteClient::Write(const ECWriteTarget& t, const std::string& chunk, int64_t off, const char* data,
                             int64_t cnt) {
  SendRequest(t, chunk, off, cnt);
  if (cnt > 0 && (t.features & ECWriteChunkMsg::kGds) == 0) sock_->Send(data, static_cast<uint64_t>(cnt), 0);
  return RecvAnswer();
}
