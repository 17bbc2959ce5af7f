// Test helpers for the UDP server tests: a plain client socket on a loopback
// address, and a fake cluster node that records the datagrams it receives
// and answers acknowledgeable ones with an AckMsg (optionally dropping the
// first few). Each fake node runs its own receive thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/socket_tk.h"
#include "net/message/ack_msg.h"
#include "net/message/net_message_header.h"
#include "net/server/datagram_peer.h"

namespace udptest {

inline IpAddr Addr(const std::string& text) {
  IpAddr a;
  EXPECT_TRUE(SocketTk::IpstrToAddr(text, &a)) << text;
  a.scope_id = -1;
  return a;
}

inline sockaddr_storage Endpoint(const std::string& ip, uint16_t port, socklen_t* len) {
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  if (ip.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &s6->sin6_addr);
    *len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &s4->sin_addr);
    *len = sizeof(sockaddr_in);
  }
  return ss;
}

// A UDP socket bound to `ip` (port 0: the kernel's choice).
class UdpClient {
 public:
  explicit UdpClient(const std::string& ip, uint16_t port = 0, bool reuse = false) : ip_(ip) {
    socklen_t len;
    sockaddr_storage ss = Endpoint(ip, port, &len);
    fd_ = socket(ss.ss_family, SOCK_DGRAM, 0);
    int one = 1;
    if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&ss), len)) << strerror(errno);
    sockaddr_storage b;
    socklen_t bl = sizeof(b);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&b), &bl);
    port_ = ntohs(b.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&b)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&b)->sin_port);
  }
  ~UdpClient() { close(fd_); }

  void SendTo(const std::string& ip, uint16_t port, const std::string& bytes) {
    socklen_t len;
    sockaddr_storage ss = Endpoint(ip, port, &len);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len))
        << strerror(errno);
  }
  // One datagram, or "" after `timeout_ms`.
  std::string Recv(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return "";
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  uint16_t port() const { return port_; }
  const std::string& ip() const { return ip_; }
  int fd() const { return fd_; }

 private:
  std::string ip_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline std::string Encode(const NetMessage& msg) {
  std::string out(msg.MeasureMessage(), '\0');
  Encoder enc = msg.EncodeMessage(out.data(), static_cast<uint32_t>(out.size()));
  EXPECT_FALSE(enc.Failed());
  out.resize(enc.length());
  return out;
}

// The ack id of an acknowledgeable datagram whose payload is the id alone.
inline std::string AckIdOf(const std::string& dgram) {
  if (dgram.size() < 44) return "";
  uint32_t n;
  memcpy(&n, dgram.data() + 40, 4);
  if (dgram.size() < 44 + static_cast<size_t>(n)) return "";
  return dgram.substr(44, n);
}

class FakeNode : public DatagramPeer {
 public:
  FakeNode(uint32_t id, const std::string& ip, NodeType type = NODETYPE_Oss) : id_(id), type_(type), sock_(ip) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeNode() override {
    stop_ = true;
    thread_.join();
  }

  uint32_t NumId() const override { return id_; }
  NodeType GetNodeType() const override { return type_; }
  std::string GetName() const override { return "node" + std::to_string(id_); }
  uint16_t PortUdp() const override { return sock_.port(); }
  std::list<NicAddress> NicList() const override {
    if (!nics_.empty()) return nics_;
    NicAddress n;
    n.name = "lo";
    n.ip = Addr(sock_.ip());
    return {n};
  }
  bool HasFeature(unsigned) const override { return true; }
  std::string VersionText() const override { return ""; }

  void set_nics(std::list<NicAddress> nics) { nics_ = std::move(nics); }
  // Acknowledgements to leave unanswered before answering (-1: never).
  void set_drop_acks(int n) { drop_acks_ = n; }

  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
  }
  // Waits until `n` datagrams have arrived.
  bool WaitFor(size_t n, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return got_.size() >= n; });
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{sock_.fd(), POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char buf[65536];
      sockaddr_storage from;
      socklen_t fl = sizeof(from);
      ssize_t n = recvfrom(sock_.fd(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      std::string d(buf, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lk(mu_);
        got_.push_back(d);
      }
      cv_.notify_all();
      std::string id = AckIdOf(d);
      if (id.empty()) continue;
      int drop = drop_acks_.load();
      if (drop < 0) continue;
      if (drop > 0) {
        drop_acks_--;
        continue;
      }
      std::string ack = Encode(AckMsg(id));
      sendto(sock_.fd(), ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  uint32_t id_;
  NodeType type_;
  UdpClient sock_;
  std::list<NicAddress> nics_;
  std::atomic<int> drop_acks_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  std::thread thread_;
};

}  // namespace udptest
