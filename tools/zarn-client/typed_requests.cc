#include "tools/zarn-client/typed_requests.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/message/acknowledgeable_msg.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"

namespace {

// Any refresh notice: the payload is the ack id alone.
class AnyAckNotice : public AckIdNoticeMsg {
 public:
  AnyAckNotice(uint16_t opcode, const std::string& ack) : AckIdNoticeMsg(opcode), text_(ack) { SetAckId(text_); }

 private:
  std::string text_;
};

}  // namespace

std::unique_ptr<NetMessage> BuildAckNotice(uint16_t opcode, const TypedOptions& o) {
  if (!o.has_ack) return nullptr;
  return std::make_unique<AnyAckNotice>(opcode, o.ack_id);
}

void PrintAnswer(const char* msg, size_t len) {
  NetMessageHeader h;
  if (len < NetMessageHeader::kLength || !NetMessageHeader::Parse(msg, len, &h)) {
    printf("answer of %zu bytes without a header\n", len);
    return;
  }
  printf("op=%u (%s) len=%u features=0x%x flags=0x%x osd=%u\n", h.opcode, OpCodes::ToStr(h.opcode).c_str(),
         h.msgLength, h.featureFlags, h.msgFlags, h.aux16);
  const char* payload = msg + NetMessageHeader::kLength;
  const size_t n = len - NetMessageHeader::kLength;
  if (n >= 4 && !(h.msgFlags & NetMessageHeader::kFlagPrefix)) {
    int32_t first;
    memcpy(&first, payload, 4);
    printf("i32=%d\n", first);
  }
  printf("payload=");
  for (size_t i = 0; i < n; ++i) printf("%02x", static_cast<unsigned char>(payload[i]));
  printf("\n");
}

int SendDatagram(const ClientConnOptions& conn, const NetMessage& m, int timeout_ms) {
  std::vector<char> wire(m.MeasureMessage());
  if (m.EncodeMessage(wire.data(), static_cast<uint32_t>(wire.size())).Failed()) {
    fprintf(stderr, "cannot encode the request\n");
    return 1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket");
    return 1;
  }
  sockaddr_in src{};
  src.sin_family = AF_INET;
  if (!conn.bind.empty()) {
    if (inet_pton(AF_INET, conn.bind.c_str(), &src.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) {
      fprintf(stderr, "cannot send from %s\n", conn.bind.c_str());
      close(fd);
      return 1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(conn.port);
  if (inet_pton(AF_INET, conn.host.c_str(), &to.sin_addr) != 1) {
    fprintf(stderr, "bad host %s\n", conn.host.c_str());
    close(fd);
    return 1;
  }
  if (sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    perror("sendto");
    close(fd);
    return 1;
  }
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::vector<char> buf(65536);
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  close(fd);
  if (n <= 0) {
    printf("no answer\n");
    return 1;
  }
  PrintAnswer(buf.data(), static_cast<size_t>(n));
  return 0;
}
