#include "fake_peer/fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "net/message/net_message.h"

namespace fakepeer {

namespace {
constexpr size_t kHeaderLen = 40;
// Requests larger than this are not read whole: the stand-in closes them.
constexpr uint32_t kMaxRequest = 64 << 20;

void SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

FakePeer::FakePeer(uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake peer: socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake peer: bind/listen");
  }
  socklen_t len = sizeof(sa);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakePeer::~FakePeer() {
  stop_ = true;
  acceptor_.join();
  CloseAll();
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> lk(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  ::close(listen_fd_);
}

void FakePeer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lk(mu_);
    uint32_t n = static_cast<uint32_t>(conns_.size());
    fds_.push_back(fd);
    conns_.emplace_back([this, fd, n] { Serve(fd, n); });
    cv_.notify_all();
  }
}

bool FakePeer::ReadAll(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (stop_) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r == 0) continue;
    if (r < 0) return false;
    ssize_t k = ::recv(fd, buf + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

Action FakePeer::Next(uint16_t opcode) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = script_.find(opcode);
  if (it != script_.end() && !it->second.empty()) {
    Action a = it->second.front();
    it->second.pop_front();
    return a;
  }
  auto d = defaults_.find(opcode);
  return d != defaults_.end() ? d->second : Action::Silent();
}

void FakePeer::Serve(int fd, uint32_t conn) {
  std::vector<char> buf;
  while (!stop_) {
    char head[kHeaderLen];
    if (!ReadAll(fd, head, kHeaderLen)) break;
    uint32_t len;
    uint16_t op;
    std::memcpy(&len, head, 4);
    std::memcpy(&op, head + 16, 2);
    if (len < kHeaderLen || len > kMaxRequest) break;
    buf.assign(head, head + kHeaderLen);
    buf.resize(len);
    if (len > kHeaderLen && !ReadAll(fd, buf.data() + kHeaderLen, len - kHeaderLen)) break;
    {
      std::lock_guard<std::mutex> lk(mu_);
      received_.push_back({op, conn, std::string(buf.data(), buf.size())});
      cv_.notify_all();
    }
    Action a = Next(op);
    if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
    if (a.kind == Action::kClose) break;
    if (a.kind == Action::kSilent) continue;
    if (a.split_at > 0 && a.split_at < a.bytes.size()) {
      SendAll(fd, a.bytes.data(), a.split_at);
      std::this_thread::sleep_for(std::chrono::milliseconds(a.split_pause_ms));
      SendAll(fd, a.bytes.data() + a.split_at, a.bytes.size() - a.split_at);
    } else {
      SendAll(fd, a.bytes.data(), a.bytes.size());
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  for (int& f : fds_)
    if (f == fd) {
      ::close(fd);
      f = -1;
    }
}

void FakePeer::CloseAll() {
  std::lock_guard<std::mutex> lk(mu_);
  // Shut the sockets down; each server thread closes its own descriptor.
  for (int f : fds_)
    if (f >= 0) ::shutdown(f, SHUT_RDWR);
}

void FakePeer::Push(uint16_t opcode, Action a) {
  std::lock_guard<std::mutex> lk(mu_);
  script_[opcode].push_back(std::move(a));
}

void FakePeer::SetDefault(uint16_t opcode, Action a) {
  std::lock_guard<std::mutex> lk(mu_);
  defaults_[opcode] = std::move(a);
}

size_t FakePeer::Requests(uint16_t opcode) const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const auto& r : received_) n += r.opcode == opcode;
  return n;
}

size_t FakePeer::Connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return conns_.size();
}

std::vector<Received> FakePeer::received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}

bool FakePeer::WaitForRequests(uint16_t opcode, size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    size_t c = 0;
    for (const auto& r : received_) c += r.opcode == opcode;
    return c >= n;
  });
}

bool FakePeer::WaitForConnections(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return conns_.size() >= n; });
}

std::string FakePeer::Encode(const NetMessage& msg) {
  std::string out(msg.MeasureMessage(), '\0');
  msg.EncodeMessage(out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

std::string FakePeer::Header(uint32_t length, uint16_t opcode) {
  std::string h(kHeaderLen, '\0');
  std::memcpy(h.data(), &length, 4);
  h[6] = 1;
  std::memcpy(h.data() + 8, "zarn404", 8);
  std::memcpy(h.data() + 16, &opcode, 2);
  uint32_t aux32 = 0xFFFFFFFF;
  std::memcpy(h.data() + 20, &aux32, 4);
  return h;
}

}  // namespace fakepeer
