#include "mgr_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "common/bit_store.h"
#include "common/string_tk.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

namespace {

std::string AddrText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (a.ss_family == AF_INET) {
    const auto& s = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &s.sin_addr, host, sizeof(host));
    port = ntohs(s.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &s.sin6_addr, host, sizeof(host));
    port = ntohs(s.sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

bool StandInScenario::Set(const std::string& key, const std::string& value) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  if (key == "name") {
    name = value;
  } else if (key == "node_id") {
    if (!StringTk::IsValidUint32(value)) return false;
    node_id = StringTk::StrToUInt(value.c_str());
  } else if (key == "master" || key == "answer") {
    bool v = value == "1" || value == "true" || value == "yes";
    if (!v && value != "0" && value != "false" && value != "no") return false;
    (key == "master" ? master : answer) = v;
  } else if (key == "tcp_port") {
    if (!StringTk::IsValidUint16(value)) return false;
    tcp_port = static_cast<uint16_t>(StringTk::StrToUInt(value.c_str()));
  }
  values[key] = value;
  return true;
}

std::string StandInScenario::Str(const std::string& key, const std::string& def) const {
  auto it = values.find(key);
  return it == values.end() ? def : it->second;
}

uint64_t StandInScenario::Uint(const std::string& key, uint64_t def) const {
  auto it = values.find(key);
  if (it == values.end() || !StringTk::IsValidUint64(it->second)) return def;
  return StringTk::StrToUInt64(it->second.c_str());
}

bool StandInScenario::Flag(const std::string& key, bool def) const {
  auto it = values.find(key);
  if (it == values.end()) return def;
  const std::string& v = it->second;
  if (v == "1" || v == "true" || v == "yes") return true;
  if (v == "0" || v == "false" || v == "no") return false;
  return def;
}

std::vector<uint64_t> StandInScenario::UintList(const std::string& key) const {
  std::vector<uint64_t> out;
  std::vector<std::string> parts;
  StringTk::explode(Str(key), ',', &parts);
  for (const auto& p : parts) {
    std::string t = StringTk::trim(p);
    if (StringTk::IsValidUint64(t)) out.push_back(StringTk::StrToUInt64(t.c_str()));
  }
  return out;
}

bool StandInScenario::Load(const std::string& path, std::string* err) {
  std::ifstream in(path);
  if (!in) {
    *err = "cannot open scenario " + path;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    line = StringTk::trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos ||
        !Set(StringTk::trim(line.substr(0, eq)), StringTk::trim(line.substr(eq + 1)))) {
      *err = "bad scenario line: " + line;
      return false;
    }
  }
  return true;
}

MgrStandIn::MgrStandIn(StandInScenario scenario, std::string bind_addr, uint16_t udp_port, FILE* log)
    : scenario_(std::move(scenario)),
      table_(AnswerTable::BuildAll()),
      bind_addr_(std::move(bind_addr)),
      udp_port_(udp_port),
      log_(log) {}

MgrStandIn::~MgrStandIn() {
  stop_.store(true);
  if (tcp_thread_.joinable()) tcp_thread_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> lk(conns_mutex_);
    conns.swap(conn_threads_);
  }
  for (auto& t : conns) t.join();
  if (fd_ >= 0) close(fd_);
  if (tcp_fd_ >= 0) close(tcp_fd_);
}

void MgrStandIn::Open() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(udp_port_);
  if (inet_pton(AF_INET, bind_addr_.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("bad bind address " + bind_addr_);
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    throw std::runtime_error("bind " + bind_addr_ + ":" + std::to_string(udp_port_) + ": " + strerror(errno));
  {
    sockaddr_in t = a;
    t.sin_port = htons(scenario_.tcp_port);
    tcp_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp_fd_ < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
    int one = 1;
    setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(tcp_fd_, reinterpret_cast<sockaddr*>(&t), sizeof(t)) != 0 || listen(tcp_fd_, 64) != 0)
      throw std::runtime_error("tcp bind " + bind_addr_ + ":" + std::to_string(scenario_.tcp_port) + ": " +
                               strerror(errno));
    socklen_t len = sizeof(t);
    if (getsockname(tcp_fd_, reinterpret_cast<sockaddr*>(&t), &len) == 0) scenario_.tcp_port = ntohs(t.sin_port);
  }
  Log("listening udp=%s:%u tcp=%u name=%s node_id=%u master=%d answer=%d", bind_addr_.c_str(), udp_port_,
      scenario_.tcp_port, scenario_.name.c_str(), scenario_.node_id, scenario_.master ? 1 : 0,
      scenario_.answer ? 1 : 0);
  for (const auto& [k, v] : scenario_.values) Log("scenario %s=%s", k.c_str(), v.c_str());
}

std::vector<char> MgrStandIn::Dispatch(const StandInRequest& req) {
  Log("received opcode=%u (%s) features=0x%x len=%zu from=%s via=%s", req.header.opcode,
      OpCodes::ToStr(req.header.opcode).c_str(), req.header.featureFlags, req.len, req.from_text.c_str(),
      req.over_udp ? "udp" : "tcp");
  Bump("received." + std::to_string(req.header.opcode));
  // silent_opcodes=a,b: requests that are taken in and never answered, the
  // way a mgr that hangs on them behaves (the connection stays open).
  for (uint64_t op : scenario_.UintList("silent_opcodes")) {
    if (op != req.header.opcode) continue;
    Log("silent for opcode=%u (%s) from=%s", req.header.opcode, OpCodes::ToStr(req.header.opcode).c_str(),
        req.from_text.c_str());
    return {};
  }
  const AnswerFn* fn = table_.Find(req.header.opcode);
  if (fn == nullptr || !scenario_.answer) return {};
  std::unique_ptr<NetMessage> resp;
  try {
    resp = (*fn)(req, *this);
  } catch (const std::exception& e) {
    Log("answer for opcode=%u threw: %s", req.header.opcode, e.what());
    return {};
  }
  if (!resp) return {};
  std::vector<char> out = EncodeStandInMsg(*resp);
  if (out.empty()) {
    Log("cannot encode answer opcode=%u", resp->opcode());
    return {};
  }
  Log("answered opcode=%u (%s) with opcode=%u (%s) to=%s", req.header.opcode,
      OpCodes::ToStr(req.header.opcode).c_str(), resp->opcode(), OpCodes::ToStr(resp->opcode()).c_str(),
      req.from_text.c_str());
  return out;
}

void MgrStandIn::Run() {
  if (tcp_fd_ >= 0) tcp_thread_ = std::thread([this] { ServeTcp(); });
  std::vector<char> buf(65536);
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    int n = poll(&p, 1, 200);
    for (const auto& tick : table_.ticks()) tick(*this);
    if (n <= 0) continue;
    StandInRequest req;
    req.over_udp = true;
    req.from_len = sizeof(req.from);
    ssize_t got = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&req.from), &req.from_len);
    if (got <= 0) continue;
    req.from_text = AddrText(req.from);
    if (!NetMessageHeader::Parse(buf.data(), static_cast<size_t>(got), &req.header) ||
        req.header.msgLength < NetMessageHeader::kLength || req.header.msgLength > static_cast<uint64_t>(got)) {
      Log("received short datagram len=%zd from=%s", got, req.from_text.c_str());
      continue;
    }
    req.payload = buf.data() + NetMessageHeader::kLength;
    req.len = req.header.msgLength - NetMessageHeader::kLength;
    std::vector<char> out = Dispatch(req);
    if (out.empty()) continue;
    if (sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&req.from), req.from_len) < 0)
      Log("send to=%s failed err=%d", req.from_text.c_str(), errno);
  }
  if (tcp_thread_.joinable()) tcp_thread_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> lk(conns_mutex_);
    conns.swap(conn_threads_);
  }
  for (auto& t : conns) t.join();
  {
    std::lock_guard<std::mutex> lk(counters_mutex_);
    for (const auto& [k, v] : counters_) Log("count %s=%llu", k.c_str(), static_cast<unsigned long long>(v));
  }
  Log("stopped");
}

void MgrStandIn::ServeTcp() {
  while (!stop_.load()) {
    pollfd p{tcp_fd_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    int fd = accept4(tcp_fd_, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string peer = AddrText(from);
    Log("accepted tcp from=%s", peer.c_str());
    std::lock_guard<std::mutex> lk(conns_mutex_);
    conn_threads_.emplace_back([this, fd, peer, from, from_len] {
      (void)from;
      (void)from_len;
      ServeConnection(fd, peer);
    });
  }
}

namespace {

// Reads exactly `len` bytes, waking every 200 ms to look at `stop`.
bool ReadFull(int fd, char* buf, size_t len, const std::atomic<bool>& stop) {
  size_t got = 0;
  while (got < len) {
    if (stop.load()) return false;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, 200);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    ssize_t r = recv(fd, buf + got, len - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t w = send(fd, buf + done, len - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void MgrStandIn::ServeConnection(int fd, std::string peer) {
  // Requests of the daemon are small; anything larger is no request of ours.
  constexpr uint32_t kMaxRequest = 16u << 20;
  std::vector<char> buf(NetMessageHeader::kLength);
  StandInRequest req;
  req.over_udp = false;
  req.from_text = peer;
  req.from_len = sizeof(req.from);
  getpeername(fd, reinterpret_cast<sockaddr*>(&req.from), &req.from_len);
  while (!stop_.load()) {
    if (!ReadFull(fd, buf.data(), NetMessageHeader::kLength, stop_)) break;
    if (!NetMessageHeader::Parse(buf.data(), NetMessageHeader::kLength, &req.header) ||
        req.header.msgLength < NetMessageHeader::kLength || req.header.msgLength > kMaxRequest) {
      Log("bad message header from=%s len=%u", peer.c_str(), req.header.msgLength);
      break;
    }
    buf.resize(req.header.msgLength);
    if (!ReadFull(fd, buf.data() + NetMessageHeader::kLength, req.header.msgLength - NetMessageHeader::kLength,
                  stop_))
      break;
    req.payload = buf.data() + NetMessageHeader::kLength;
    req.len = req.header.msgLength - NetMessageHeader::kLength;
    std::vector<char> out = Dispatch(req);
    if (!out.empty() && !WriteFull(fd, out.data(), out.size())) break;
    buf.resize(NetMessageHeader::kLength);
  }
  Log("closed tcp from=%s", peer.c_str());
  close(fd);
}

uint64_t MgrStandIn::Bump(const std::string& counter) {
  std::lock_guard<std::mutex> lk(counters_mutex_);
  return ++counters_[counter];
}

uint64_t MgrStandIn::Count(const std::string& counter) const {
  std::lock_guard<std::mutex> lk(counters_mutex_);
  auto it = counters_.find(counter);
  return it == counters_.end() ? 0 : it->second;
}

bool MgrStandIn::SendDatagram(const sockaddr_storage& to, socklen_t to_len, const NetMessage& msg) {
  std::vector<char> out = EncodeStandInMsg(msg);
  if (out.empty()) return false;
  return sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to), to_len) ==
         static_cast<ssize_t>(out.size());
}

void MgrStandIn::Log(const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%b%d %X", &t);
  std::lock_guard<std::mutex> lk(log_mutex_);
  fprintf(log_, "[mgr-stand-in] [%s.%03ld] %s\n", stamp, ts.tv_nsec / 1000000, text);
  fflush(log_);
}
