#include "app/ec_scripted_slave.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "ec/ec_write_chunk_msg.h"
#include "net/message/catalogue/osd_consistency_msgs.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"
#include "net/message/plain_resp_msgs.h"

namespace {

// Reads exactly n bytes; false on end of file or an error.
bool ReadAll(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, buf, n, 0);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteWord(int fd, int64_t w) {
  char b[8];
  std::memcpy(b, &w, 8);
  return send(fd, b, 8, MSG_NOSIGNAL) == 8;
}

bool ReadWord(int fd, int64_t* w) {
  char b[8];
  if (!ReadAll(fd, b, 8)) return false;
  std::memcpy(w, b, 8);
  return true;
}

bool Answer(int fd, const NetMessage& resp) {
  std::string out(resp.MeasureMessage(), '\0');
  Encoder e = resp.EncodeMessage(out.data(), static_cast<uint32_t>(out.size()));
  return !e.Failed() && send(fd, out.data(), e.length(), MSG_NOSIGNAL) == static_cast<ssize_t>(e.length());
}

}  // namespace

ECScriptedSlave::ECScriptedSlave(const std::string& addr, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ECScriptedSlave::~ECScriptedSlave() {
  stop_.store(true);
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : conns_) t.join();
  for (int fd : fds_) close(fd);
  if (listen_fd_ >= 0) close(listen_fd_);
}

void ECScriptedSlave::Push(Step s) {
  std::lock_guard<std::mutex> lk(mu_);
  script_.push_back(s);
}

std::vector<ECScriptedSlave::Head> ECScriptedSlave::heads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return heads_;
}

size_t ECScriptedSlave::Connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return fds_.size();
}

bool ECScriptedSlave::WaitHeads(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return done_ >= n; });
}

bool ECScriptedSlave::WaitHeadOf(const std::string& fh, int timeout_ms, Head* out) const {
  std::unique_lock<std::mutex> lk(mu_);
  const Head* found = nullptr;
  const bool ok = cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    for (const Head& h : heads_)
      if (h.fh == fh) {
        found = &h;
        return true;
      }
    return false;
  });
  if (ok) *out = *found;
  return ok;
}

void ECScriptedSlave::AcceptLoop() {
  uint32_t conn = 0;
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lk(mu_);
    fds_.push_back(fd);
    conns_.emplace_back([this, fd, c = conn++] { Serve(fd, c); });
  }
}

void ECScriptedSlave::Serve(int fd, uint32_t conn) {
  for (;;) {
    char head[NetMessageHeader::kLength];
    if (!ReadAll(fd, head, sizeof(head))) break;
    NetMessageHeader h;
    if (!NetMessageHeader::Parse(head, sizeof(head), &h) || h.msgLength < sizeof(head) ||
        h.msgLength > (1u << 20))
      break;
    std::string payload(h.msgLength - sizeof(head), '\0');
    if (!ReadAll(fd, payload.data(), payload.size())) break;
    // A daemon that marks this osd for resync, or asks for its state, waits
    // for the answer (for minutes, holding its thread): the mark is taken,
    // and the osd is clean.
    if (h.opcode == OpCodes::kSetOsdConsistencyStates) {
      if (!Answer(fd, SetOsdConsistencyStatesRespMsg(0))) break;
      continue;
    }
    if (h.opcode == OpCodes::kGetOsdConsistencyStates) {
      if (!Answer(fd, GetOsdConsistencyStatesRespMsg({OsdConsistencyState_Clean}))) break;
      continue;
    }
    if (h.opcode != ECWriteChunkMsg::kOpcode) continue;  // channel set-up and such
    ECWriteChunkMsg m;
    m.header = h;
    if (!m.DecodePayload(payload.data(), payload.size()) || m.lcnt < 0 || m.lcnt > (1 << 28)) break;
    Head rec;
    rec.osd = m.osd;
    rec.features = h.featureFlags;
    rec.off = m.off;
    rec.cnt = m.cnt;
    rec.loff = m.loff;
    rec.lcnt = m.lcnt;
    rec.fh = m.fh;
    rec.task_id = m.task_id;
    rec.conn = conn;
    Step step;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!script_.empty()) {
        step = script_.front();
        script_.pop_front();
      }
    }
    rec.share.resize(static_cast<size_t>(m.lcnt));
    bool alive = ReadAll(fd, rec.share.data(), rec.share.size());
    // The exchange: a fast-commit head (0x40) goes straight to the final
    // word; otherwise the phase-one word, and DoCommit (2) before the final
    // word. Any other word from the master (Abort) ends the exchange.
    bool commit = (h.featureFlags & 0x40) != 0;
    if (alive && !commit) {
      alive = WriteWord(fd, step.first);
      int64_t w = 0;
      if (alive && step.first == 0 && (alive = ReadWord(fd, &w))) {
        rec.words.push_back(w);
        commit = w == 2;
      }
    }
    if (alive && commit) {
      int64_t fin = step.final_word == Step::kOwnLength ? m.lcnt : step.final_word;
      alive = WriteWord(fd, fin);
      // Only a slave that wrote its share waits for Commited.
      int64_t w = 0;
      if (alive && fin == m.lcnt && (alive = ReadWord(fd, &w))) rec.words.push_back(w);
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      heads_.push_back(std::move(rec));
      done_++;
    }
    cv_.notify_all();
    if (!alive) break;
  }
  // The descriptor stays open until the destructor: closing it here would
  // let the number go to another socket that the destructor then shuts.
}
