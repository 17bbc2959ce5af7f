// A mirror slave on a loopback port for the master's tests: it reads the
// forwarded copies of chunk writes (and skips the channel set-up messages),
// consumes their data and answers each copy as its script says. Every copy
// is recorded with the data that reached it. One acceptor thread and one
// thread per connection, joined by the destructor; the script and the
// records are guarded by one mutex.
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
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handlers/chunk/write_chunk_msg.h"
#include "net/message/net_message_header.h"

class MirrorSlave {
 public:
  struct Step {
    enum Kind {
      kAnswer,  // read all the data, answer `value` (the copy's count unless `fixed`)
      kReset,  // read `after` data bytes, then reset the connection
      kSilent,  // read all the data and never answer
      kRaw,  // read all the data, send `raw` and close
    };
    Kind kind = kAnswer;
    bool fixed = false;
    int64_t value = 0;
    int64_t after = 0;
    std::string raw;

    static Step Answer(int64_t v) { return Step{kAnswer, true, v, 0, {}}; }
    static Step Reset(int64_t after) { return Step{kReset, false, 0, after, {}}; }
    static Step Silent() { return Step{kSilent, false, 0, 0, {}}; }
    static Step Raw(std::string b) { return Step{kRaw, false, 0, 0, std::move(b)}; }
  };
  struct Copy {
    uint32_t conn = 0;
    uint16_t features = 0;
    uint16_t target = 0;  // the header's u16 at offset 18
    uint32_t aux32 = 0;
    int64_t off = 0, count = 0;
    uint16_t osd = 0;
    std::string fh;
    uint32_t user = 0, group = 0;
    std::string data;
  };

  MirrorSlave() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_fd_, 64);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~MirrorSlave() {
    stop_ = true;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (std::thread& t : conns_) t.join();
    close(listen_fd_);
  }
  MirrorSlave(const MirrorSlave&) = delete;
  MirrorSlave& operator=(const MirrorSlave&) = delete;

  uint16_t port() const { return port_; }
  void Push(Step s) {
    std::lock_guard<std::mutex> lk(mu_);
    script_.push_back(std::move(s));
  }
  std::vector<Copy> copies() const {
    std::lock_guard<std::mutex> lk(mu_);
    return copies_;
  }
  void ClearCopies() {
    std::lock_guard<std::mutex> lk(mu_);
    copies_.clear();
  }
  int resets() const {
    std::lock_guard<std::mutex> lk(mu_);
    return resets_;
  }
  // Waits until `n` connections were reset by the script.
  bool WaitForResets(int n) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return resets_ >= n; });
  }
  // Waits until `n` copies were recorded (all their data read).
  bool WaitForCopies(size_t n) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return copies_.size() >= n; });
  }

 private:
  void AcceptLoop() {
    uint32_t n = 0;
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lk(mu_);
      open_fds_.push_back(fd);
      uint32_t conn = n++;
      conns_.emplace_back([this, fd, conn] { Serve(fd, conn); });
    }
  }
  static bool ReadAll(int fd, char* buf, size_t n, size_t* got = nullptr) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = recv(fd, buf + done, n - done, 0);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    if (got != nullptr) *got = done;
    return done == n;
  }
  static void SendAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t r = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (r <= 0) return;
      done += static_cast<size_t>(r);
    }
  }
  void Record(Copy c) {
    std::lock_guard<std::mutex> lk(mu_);
    copies_.push_back(std::move(c));
    cv_.notify_all();
  }
  void Serve(int fd, uint32_t conn) {
    std::vector<char> buf;
    for (;;) {
      char head[NetMessageHeader::kLength];
      if (!ReadAll(fd, head, sizeof(head))) break;
      NetMessageHeader h;
      NetMessageHeader::Parse(head, sizeof(head), &h);
      if (h.msgLength < NetMessageHeader::kLength || h.msgLength > (1u << 20)) break;
      buf.resize(h.msgLength - NetMessageHeader::kLength);
      if (!ReadAll(fd, buf.data(), buf.size())) break;
      if (h.opcode != WriteChunkMsg::kOpcode) continue;  // channel set-up
      WriteChunkMsg m;
      m.header = h;
      if (!m.DecodePayload(buf.data(), buf.size())) break;
      Copy c;
      c.conn = conn;
      c.features = h.featureFlags;
      c.target = h.aux16;
      c.aux32 = h.aux32;
      c.off = m.off;
      c.count = m.count;
      c.osd = m.osd;
      c.fh = std::string(m.Fh());
      c.user = m.user;
      c.group = m.group;
      Step step;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (!script_.empty()) {
          step = script_.front();
          script_.pop_front();
        }
      }
      int64_t want = step.kind == Step::kReset ? std::min(step.after, m.count) : m.count;
      c.data.resize(static_cast<size_t>(std::max<int64_t>(want, 0)));
      size_t got = 0;
      bool ok = ReadAll(fd, c.data.data(), c.data.size(), &got);
      c.data.resize(got);  // what really arrived
      if (step.kind == Step::kReset) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        Record(std::move(c));
        Drop(fd);
        std::lock_guard<std::mutex> lk(mu_);
        resets_++;
        cv_.notify_all();
        return;
      }
      if (!ok) {
        Record(std::move(c));
        break;
      }
      Record(std::move(c));
      if (step.kind == Step::kSilent) continue;
      if (step.kind == Step::kRaw) {
        SendAll(fd, step.raw);
        break;
      }
      WriteChunkRespMsg resp(step.fixed ? step.value : m.count);
      std::string out(resp.MeasureMessage(), '\0');
      resp.EncodeMessage(out.data(), static_cast<uint32_t>(out.size()));
      SendAll(fd, out);
    }
    Drop(fd);
  }
  void Drop(int fd) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = open_fds_.begin(); it != open_fds_.end(); ++it)
      if (*it == fd) {
        open_fds_.erase(it);
        break;
      }
    close(fd);
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> conns_;
  std::vector<int> open_fds_;
  std::deque<Step> script_;
  std::vector<Copy> copies_;
  int resets_ = 0;
};
