#include "support/daemon/daemon_wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>

#include "common/socket_tk.h"
#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/encoder.h"
#include "net/message/net_message.h"
#include "net/message/net_message_header.h"
#include "net/sock/socket_exception.h"
#include "net/sock/standard_socket.h"

std::unique_ptr<StandardSocket> ConnectLoopback(uint16_t port) {
  auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  IpAddr addr;
  EXPECT_TRUE(SocketTk::IpstrToAddr("127.0.0.1", &addr));
  s->Connect(addr, port);
  return s;
}

std::string EncodeMessage(const NetMessage& m) {
  std::string buf(m.MeasureMessage(), '\0');
  Encoder enc = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  EXPECT_FALSE(enc.Failed());
  buf.resize(enc.Failed() ? 0 : enc.length());
  return buf;
}

std::string RawMessage(uint16_t opcode, uint16_t features, const std::string& payload) {
  std::string buf(NetMessageHeader::kLength, '\0');
  NetMessageHeader h;
  h.opcode = opcode;
  h.featureFlags = features;
  h.msgLength = static_cast<uint32_t>(NetMessageHeader::kLength + payload.size());
  Encoder enc(buf.data(), NetMessageHeader::kLength);
  h.Encode(enc);
  return buf + payload;
}

void SendMessage(Socket& s, const NetMessage& m) {
  const std::string buf = EncodeMessage(m);
  ASSERT_FALSE(buf.empty());
  s.Send(buf.data(), buf.size(), 0);
}

std::string RecvMessage(Socket& s) {
  std::string msg(NetMessageHeader::kLength, '\0');
  s.RecvExactT(msg.data(), msg.size(), 0, 10000);
  NetMessageHeader h;
  NetMessageHeader::Parse(msg.data(), msg.size(), &h);
  if (h.msgLength < NetMessageHeader::kLength) return msg;
  size_t have = msg.size();
  msg.resize(h.msgLength);
  if (h.msgLength > have) s.RecvExactT(msg.data() + have, h.msgLength - have, 0, 10000);
  return msg;
}

int64_t Write4KiB(Socket& s, uint16_t osd, const std::string& fh) {
  WriteChunkMsg w;
  w.SetFh(fh);
  w.off = 0;
  w.count = 4096;
  w.flags = WriteChunkMsg::kReadWriteIntent;
  w.client = 31;
  w.osd = osd;
  w.path_info.ownerId = 0x10;
  w.path_info.parentEntryId = "P";
  SendMessage(s, w);
  std::string data(4096, 'd');
  s.Send(data.data(), data.size(), 0);
  std::string ans = RecvMessage(s);
  int64_t v = 0;
  if (ans.size() >= 48) memcpy(&v, ans.data() + 40, 8);
  return v;
}

std::unique_ptr<StandardSocket> ConnectLoopbackFrom(const std::string& from, uint16_t port) {
  auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  IpAddr src, dst;
  if (!SocketTk::IpstrToAddr(from, &src) || !SocketTk::IpstrToAddr("127.0.0.1", &dst)) return nullptr;
  try {
    s->Bind(src, 0);
  } catch (const SocketException&) {
    return nullptr;
  }
  s->Connect(dst, port);
  return s;
}

std::unique_ptr<StandardSocket> ConnectClient(uint16_t port, const std::string& from, const std::string& to) {
  auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  if (!from.empty()) {
    IpAddr src;
    EXPECT_TRUE(SocketTk::IpstrToAddr(from, &src)) << from;
    s->Bind(src, 0);
  }
  IpAddr dst;
  EXPECT_TRUE(SocketTk::IpstrToAddr(to, &dst)) << to;
  s->Connect(dst, port);
  s->SetTcpNoDelay(true);
  return s;
}

int ConnectLoopbackFd(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}
