// A minimal loopback HTTP server for the S3 benchmarks: answers GET (whole
// or ranged) of any key from one block of memory and swallows PUT bodies,
// one thread per connection, keep-alive, no signature checks. Made once
// per process; its connection threads are left to the process's end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

class MemoryS3Server {
 public:
  explicit MemoryS3Server(size_t object_size) : data_(object_size, 'b') {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 64);
    accept_ = std::thread([this] { Accept(); });
  }
  ~MemoryS3Server() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_.join();
    for (auto& t : conns_) t.detach();
  }
  uint16_t port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[65536];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) return (void)close(c);
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      size_t body = 0;
      if (auto p = Find(head, "content-length:"); p != std::string::npos)
        body = std::strtoull(head.c_str() + p + 15, nullptr, 10);
      while (in.size() < body) {
        ssize_t n = read(c, buf, std::min(sizeof(buf), body - in.size()));
        if (n <= 0) return (void)close(c);
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, body);
      size_t from = 0, to = data_.size() - 1;
      bool ranged = false;
      if (auto p = Find(head, "range: bytes="); p != std::string::npos) {
        ranged = true;
        char* e = nullptr;
        from = std::strtoull(head.c_str() + p + 13, &e, 10);
        if (e && *e == '-' && std::isdigit(static_cast<unsigned char>(e[1])))
          to = std::strtoull(e + 1, nullptr, 10);
      }
      std::string resp;
      if (head.rfind("GET", 0) == 0) {
        const size_t n = to - from + 1;
        resp = std::string(ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
               "ETag: \"e\"\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
        if (!WriteAll(c, resp.data(), resp.size()) || !WriteAll(c, data_.data() + from, n)) return (void)close(c);
      } else {
        resp = "HTTP/1.1 200 OK\r\nETag: \"e\"\r\nContent-Length: 0\r\n\r\n";
        if (!WriteAll(c, resp.data(), resp.size())) return (void)close(c);
      }
    }
  }
  static size_t Find(const std::string& head, const char* name) {
    std::string lower = head;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower.find(name);
  }
  static bool WriteAll(int c, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(c, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  std::string data_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::vector<std::thread> conns_;
};
