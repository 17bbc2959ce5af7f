// Scripted erasure-coded slaves on one loopback port, for the master's tests:
// each connection reads a slave head (3046 with bit 0x1) and its `lcnt`
// bytes, then plays the commit words its script gives for the head's target
// osd, and records what reached it. Connections are reused for the next
// head, as the master's pool does. One acceptor thread and one thread per
// connection, joined by the destructor; the scripts and records are guarded
// by one mutex.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ec/ec_write_chunk_msg.h"
#include "net/message/net_message_header.h"

class ECSlavePeer {
 public:
  // What one slave does with one head. Unset words are the good ones: 0
  // after the data, `lcnt` after DoCommit.
  struct Script {
    std::optional<int64_t> phase_one;
    std::optional<int64_t> final_word;
    // Close the connection instead of the phase-one word.
    bool cut_after_data = false;
  };
  struct Head {
    uint16_t target = 0;  // the header's u16 at offset 18
    uint16_t features = 0;
    uint32_t aux32 = 0;
    int64_t off = 0, cnt = 0, loff = 0, lcnt = 0;
    uint32_t block_size = 0, start_index = 0;
    std::string task_id;
    std::string data;
    std::vector<int64_t> words;  // the master's words after the data
    bool closed = false;  // the master dropped the connection
  };

  ECSlavePeer() {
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
  ~ECSlavePeer() {
    stop_ = true;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (std::thread& t : conns_) t.join();
    close(listen_fd_);
  }
  ECSlavePeer(const ECSlavePeer&) = delete;
  ECSlavePeer& operator=(const ECSlavePeer&) = delete;

  uint16_t port() const { return port_; }
  // The next head for `osd` follows `s`; later heads are good slaves.
  void Push(uint16_t osd, Script s) {
    std::lock_guard<std::mutex> lk(mu_);
    scripts_[osd].push_back(s);
  }
  std::vector<Head> heads() const {
    std::lock_guard<std::mutex> lk(mu_);
    return heads_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    heads_.clear();
    done_ = 0;
  }
  // Waits until `n` heads ended their exchange (answered or dropped).
  bool WaitDone(size_t n) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return done_ >= n; });
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lk(mu_);
      open_fds_.push_back(fd);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  static bool ReadAll(int fd, void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = recv(fd, static_cast<char*>(buf) + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  static bool SendWord(int fd, int64_t w) { return send(fd, &w, sizeof(w), MSG_NOSIGNAL) == sizeof(w); }
  // The master's next word; false when it closed the connection.
  static bool RecvWord(int fd, Head& h) {
    int64_t w = 0;
    if (!ReadAll(fd, &w, sizeof(w))) {
      h.closed = true;
      return false;
    }
    h.words.push_back(w);
    return true;
  }
  void Finish(Head h) {
    std::lock_guard<std::mutex> lk(mu_);
    heads_.push_back(std::move(h));
    ++done_;
    cv_.notify_all();
  }
  void Serve(int fd) {
    std::vector<char> buf;
    for (;;) {
      char raw[NetMessageHeader::kLength];
      if (!ReadAll(fd, raw, sizeof(raw))) break;
      NetMessageHeader hdr;
      NetMessageHeader::Parse(raw, sizeof(raw), &hdr);
      if (hdr.msgLength < NetMessageHeader::kLength || hdr.msgLength > (1u << 20)) break;
      buf.resize(hdr.msgLength - NetMessageHeader::kLength);
      if (!ReadAll(fd, buf.data(), buf.size())) break;
      if (hdr.opcode != ECWriteChunkMsg::kOpcode) continue;  // channel set-up
      ECWriteChunkMsg m;
      m.header = hdr;
      if (!m.DecodePayload(buf.data(), buf.size())) break;
      Head h;
      h.target = hdr.aux16;
      h.features = hdr.featureFlags;
      h.aux32 = hdr.aux32;
      h.off = m.off;
      h.cnt = m.cnt;
      h.loff = m.loff;
      h.lcnt = m.lcnt;
      h.block_size = m.block_size;
      h.start_index = m.start_index;
      h.task_id = m.task_id;
      Script s;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = scripts_.find(h.target);
        if (it != scripts_.end() && !it->second.empty()) {
          s = it->second.front();
          it->second.pop_front();
        }
      }
      h.data.resize(static_cast<size_t>(std::max<int64_t>(m.lcnt, 0)));
      if (!ReadAll(fd, h.data.data(), h.data.size())) {
        h.closed = true;
        Finish(std::move(h));
        break;
      }
      if (s.cut_after_data) {
        Finish(std::move(h));
        break;
      }
      const bool fast = hdr.featureFlags & ECWriteChunkMsg::kFastCommit;
      if (!fast) {
        const int64_t first = s.phase_one.value_or(0);
        if (!SendWord(fd, first)) {
          Finish(std::move(h));
          break;
        }
        // A slave's error ends its part; the master may reuse the
        // connection for its next head.
        if (first < 0 && first >= -43) {
          Finish(std::move(h));
          continue;
        }
        if (!RecvWord(fd, h)) {
          Finish(std::move(h));
          break;
        }
        if (first != 0 || h.words.back() != 2) {
          // An aborted write: the master either drops the connection or
          // sends the next head.
          Finish(std::move(h));
          continue;
        }
      }
      const int64_t last = s.final_word.value_or(m.lcnt);
      if (!SendWord(fd, last)) {
        Finish(std::move(h));
        break;
      }
      if (last == m.lcnt) (void)RecvWord(fd, h);
      const bool closed = h.closed;
      Finish(std::move(h));
      if (closed) break;
    }
    std::lock_guard<std::mutex> lk(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    close(fd);
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<int> open_fds_;
  std::vector<std::thread> conns_;
  std::map<uint16_t, std::deque<Script>> scripts_;
  std::vector<Head> heads_;
  size_t done_ = 0;
};
