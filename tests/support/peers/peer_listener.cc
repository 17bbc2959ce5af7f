#include "support/peers/peer_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "net/message/net_message.h"
#include "net/message/net_message_header.h"

PeerListener::PeerListener(const std::string& addr, uint16_t port, Serve serve) : serve_(std::move(serve)) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return;
  }
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

PeerListener::~PeerListener() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const Open& o : fds_) shutdown(o.fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  for (const Open& o : fds_) close(o.fd);
  if (listen_fd_ >= 0) close(listen_fd_);
}

void PeerListener::AcceptLoop() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lk(mu_);
    const uint32_t conn = static_cast<uint32_t>(accepted_.fetch_add(1));
    fds_.push_back(Open{fd, conn});
    threads_.emplace_back([this, fd, conn] {
      serve_(fd, conn);
      CloseIfOpen(fd, conn);
    });
  }
}

void PeerListener::Close(int fd) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = std::find_if(fds_.begin(), fds_.end(), [fd](const Open& o) { return o.fd == fd; });
  if (it == fds_.end()) return;
  fds_.erase(it);
  close(fd);
}

void PeerListener::CloseIfOpen(int fd, uint32_t conn) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = std::find_if(fds_.begin(), fds_.end(), [&](const Open& o) { return o.fd == fd && o.conn == conn; });
  if (it == fds_.end()) return;
  fds_.erase(it);
  close(fd);
}

bool PeerListener::ReadAll(int fd, void* buf, size_t n, size_t* got) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = recv(fd, static_cast<char*>(buf) + done, n - done, 0);
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  if (got != nullptr) *got = done;
  return done == n;
}

bool PeerListener::SendAll(int fd, const void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = send(fd, static_cast<const char*>(buf) + done, n - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool PeerListener::ReadWord(int fd, int64_t* w) {
  char b[8];
  if (!ReadAll(fd, b, sizeof(b))) return false;
  std::memcpy(w, b, sizeof(b));
  return true;
}

bool PeerListener::SendWord(int fd, int64_t w) {
  char b[8];
  std::memcpy(b, &w, sizeof(b));
  return SendAll(fd, b, sizeof(b));
}

bool PeerListener::ReadMessage(int fd, NetMessageHeader* h, std::string* payload, uint32_t max) {
  char raw[NetMessageHeader::kLength];
  if (!ReadAll(fd, raw, sizeof(raw))) return false;
  if (!NetMessageHeader::Parse(raw, sizeof(raw), h) || h->msgLength < sizeof(raw) || h->msgLength > max)
    return false;
  payload->assign(h->msgLength - sizeof(raw), '\0');
  return ReadAll(fd, payload->data(), payload->size());
}

bool PeerListener::SendMessage(int fd, const NetMessage& m) {
  std::string out(m.MeasureMessage(), '\0');
  Encoder e = m.EncodeMessage(out.data(), static_cast<uint32_t>(out.size()));
  return !e.Failed() && SendAll(fd, out.data(), e.length());
}
