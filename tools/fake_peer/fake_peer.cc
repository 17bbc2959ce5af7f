#include "fake_peer/fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "net/message/net_message.h"

namespace fakepeer {

namespace {
constexpr size_t kHeaderLen = 40;
// Requests larger than this are not read whole: the stand-in closes them.
constexpr uint32_t kMaxRequest = 64 << 20;
// Nor are data counts beyond this.
constexpr int64_t kMaxData = int64_t{1} << 30;

void WriteFile(const std::string& path, const std::string& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

void SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

FakePeer::FakePeer(uint16_t port, const std::string& bind_addr) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake peer: socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, bind_addr.c_str(), &sa.sin_addr) != 1) {
    ::close(listen_fd_);
    throw std::runtime_error("fake peer: bad bind address");
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(listen_fd_, 64) != 0) {
    // The start helpers read the reason: a taken port is tried again.
    const std::string why = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("fake peer: bind/listen: " + why);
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

bool FakePeer::WaitUnheld(int fd, uint32_t conn) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (!held_ || (hold_until_ > 0 && received_.size() >= hold_until_)) return true;
      if (stop_) return false;
      cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
    // A client that gives up on a held answer closes; say so at once.
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      RecordLine("eof conn=" + std::to_string(conn) + "\n");
      return false;
    }
  }
}

void FakePeer::StayUntilStop() {
  while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void FakePeer::RecordLine(const std::string& line) {
  std::string dir;
  {
    std::lock_guard<std::mutex> lk(mu_);
    dir = record_dir_;
  }
  if (dir.empty()) return;
  // One write of a whole line, so a reader never sees half of one.
  if (FILE* f = std::fopen((dir + "/log").c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

void FakePeer::Record(const Received& r, size_t seq) {
  std::string dir;
  {
    std::lock_guard<std::mutex> lk(mu_);
    dir = record_dir_;
  }
  if (dir.empty()) return;
  WriteFile(dir + "/" + std::to_string(seq) + ".msg", r.bytes);
  WriteFile(dir + "/" + std::to_string(seq) + ".data", r.data);
  RecordLine("req seq=" + std::to_string(seq) + " conn=" + std::to_string(r.conn) +
             " op=" + std::to_string(r.opcode) + " aux16=" + std::to_string(r.aux16) +
             " len=" + std::to_string(r.bytes.size()) + " data=" + std::to_string(r.data.size()) +
             " whole=" + (r.data_whole ? "1" : "0") + "\n");
}

void FakePeer::Serve(int fd, uint32_t conn) {
  std::vector<char> buf;
  while (!stop_) {
    char head[kHeaderLen];
    if (!ReadAll(fd, head, kHeaderLen)) {
      if (!stop_) RecordLine("eof conn=" + std::to_string(conn) + "\n");
      break;
    }
    uint32_t len;
    uint16_t op;
    uint16_t aux16;
    std::memcpy(&len, head, 4);
    std::memcpy(&op, head + 16, 2);
    std::memcpy(&aux16, head + 18, 2);
    if (len < kHeaderLen || len > kMaxRequest) break;
    buf.assign(head, head + kHeaderLen);
    buf.resize(len);
    if (len > kHeaderLen && !ReadAll(fd, buf.data() + kHeaderLen, len - kHeaderLen)) break;
    Received rec{op, conn, aux16, std::string(buf.data(), buf.size()), {}, true};
    bool has_rule = false;
    DataRule rule;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = data_rules_.find(op);
      if (it != data_rules_.end()) {
        has_rule = true;
        rule = it->second;
      }
    }
    // 0 go on, 1 close, 2 stop reading.
    int end = 0;
    if (has_rule) {
      int64_t count = DataCount(rec.bytes);
      if (count < 0 || count > kMaxData) {
        end = 1;
        rec.data_whole = false;
      } else {
        int64_t want = count;
        if (rule.close_after >= 0 && rule.close_after < want) {
          want = rule.close_after;
          end = 1;
        }
        if (rule.stop_after >= 0 && rule.stop_after < want) {
          want = rule.stop_after;
          end = 2;
        }
        rec.data.resize(static_cast<size_t>(want));
        if (want > 0 && !ReadAll(fd, rec.data.data(), static_cast<size_t>(want))) {
          rec.data.clear();
          end = 1;
        }
        rec.data_whole = end == 0;
      }
    }
    size_t seq;
    {
      std::lock_guard<std::mutex> lk(mu_);
      seq = received_.size();
      received_.push_back(rec);
      cv_.notify_all();
    }
    Record(rec, seq);
    if (end == 1) break;
    if (end == 2) {
      StayUntilStop();
      break;
    }
    Action a = Next(op);
    if (a.kind == Action::kSilent) continue;
    if (!WaitUnheld(fd, conn)) break;
    if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
    if (a.kind == Action::kClose) {
      RecordLine("close seq=" + std::to_string(seq) + "\n");
      break;
    }
    if (a.split_at > 0 && a.split_at < a.bytes.size()) {
      SendAll(fd, a.bytes.data(), a.split_at);
      std::this_thread::sleep_for(std::chrono::milliseconds(a.split_pause_ms));
      SendAll(fd, a.bytes.data() + a.split_at, a.bytes.size() - a.split_at);
    } else {
      SendAll(fd, a.bytes.data(), a.bytes.size());
    }
    RecordLine("ans seq=" + std::to_string(seq) + " bytes=" + std::to_string(a.bytes.size()) + "\n");
    if (a.close_after) {
      RecordLine("close seq=" + std::to_string(seq) + "\n");
      break;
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

void FakePeer::SetData(uint16_t opcode, DataRule rule) {
  std::lock_guard<std::mutex> lk(mu_);
  data_rules_[opcode] = rule;
}

void FakePeer::Hold(size_t until_requests) {
  std::lock_guard<std::mutex> lk(mu_);
  held_ = true;
  hold_until_ = until_requests;
}

void FakePeer::Release() {
  std::lock_guard<std::mutex> lk(mu_);
  held_ = false;
  cv_.notify_all();
}

void FakePeer::SetRecordDir(std::string dir) {
  std::lock_guard<std::mutex> lk(mu_);
  record_dir_ = std::move(dir);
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

std::string FakePeer::Int64Answer(uint16_t opcode, int64_t value) {
  std::string a = Header(kHeaderLen + 8, opcode);
  a.append(reinterpret_cast<const char*>(&value), 8);
  return a;
}

std::string FakePeer::Int32Answer(uint16_t opcode, int32_t value) {
  std::string a = Header(kHeaderLen + 4, opcode);
  a.append(reinterpret_cast<const char*>(&value), 4);
  return a;
}

int64_t FakePeer::DataCount(const std::string& msg) {
  if (msg.size() < kHeaderLen) return -1;
  uint16_t features;
  std::memcpy(&features, msg.data() + 4, 2);
  if (features & 0x2f00) return -1;
  // A GPU-direct write's data does not follow on the stream.
  if (features & 0x1000) return 0;
  size_t at = kHeaderLen + ((static_cast<uint8_t>(msg[6]) & 0x2) ? 4 : 0) + 8;
  if (msg.size() < at + 8) return -1;
  int64_t count;
  std::memcpy(&count, msg.data() + at, 8);
  return count;
}

}  // namespace fakepeer
