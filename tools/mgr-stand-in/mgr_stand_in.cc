#include "mgr_stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "common/bit_store.h"
#include "common/string_tk.h"
#include "conn_auth.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/message/request_msgs.h"
#include "net/message/special_resp_msg.h"
#include "scenario_rows.h"

namespace {

// Set by a "drop" script entry while an answer is chosen; the connection
// the request came on is then closed. Answers run on the thread that read
// the request, so the flag needs no lock.
thread_local bool t_drop_connection = false;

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

StandInScenario::StandInScenario(const StandInScenario& o) { *this = o; }

StandInScenario& StandInScenario::operator=(const StandInScenario& o) {
  if (this == &o) return *this;
  std::map<std::string, std::string> v = o.Values();
  name = o.name;
  node_id = o.node_id;
  master = o.master;
  answer = o.answer;
  tcp_port = o.tcp_port;
  std::lock_guard<std::mutex> lk(mutex_);
  values_ = std::move(v);
  return *this;
}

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
  std::lock_guard<std::mutex> lk(mutex_);
  values_[key] = value;
  return true;
}

bool StandInScenario::CheckValue(const std::string& key, const std::string& value, std::string* why) {
  using standin::ParseRows;
  std::vector<std::vector<uint64_t>> rows;
  if (key == "osd_states" || key == "osd_state") {
    if (!ParseRows(value, 3, UINT16_MAX, &rows, why)) return false;
    for (const auto& r : rows)
      if (r[1] > 255 || r[2] > 255) {
        *why = "a state does not fit in a byte";
        return false;
      }
    if (key == "osd_state" && rows.size() != 1) {
      *why = "osd_state takes one osd:reach:consistency";
      return false;
    }
    return true;
  }
  if (key == "osd_states_default") {
    if (!ParseRows(value, 2, 255, &rows, why)) return false;
    if (rows.size() > 1) {
      *why = "osd_states_default takes one reach:consistency";
      return false;
    }
    return true;
  }
  if (key == "mirror_groups" || key == "meta_mirror_groups" || key == "standby_groups")
    return ParseRows(value, 3, UINT16_MAX, &rows, why);
  if (key == "extra_oss") {
    if (!ParseRows(value, 3, UINT32_MAX, &rows, why)) return false;
    for (const auto& r : rows)
      if (r[0] == 0 || r[1] == 0 || r[1] > UINT16_MAX || r[2] == 0 || r[2] > UINT16_MAX) {
        *why = "extra_oss takes node:port:osd, none of them 0";
        return false;
      }
    return true;
  }
  if (key == "ec_groups") {
    std::vector<std::pair<uint16_t, ECGroup>> groups;
    return standin::ParseECGroups(value, &groups, why);
  }
  if (key == "silent_opcodes" || key == "refuse_opcodes" || key == "clients" || key == "blocked_links")
    return ParseRows(value, 1, UINT32_MAX, &rows, why);
  if (key == "needs_resync_script" || key == "publish_script") return standin::CheckScript(value, why);
  // The NIC state report's answers (nic_answers.cc).
  if (key == "nic_report_script") return standin::CheckScript(value, why);
  // The capacity report's answers (capacity_answers.cc).
  if (key == "capacity_script") return standin::CheckScript(value, why);
  // The down-osd request's answers (mgr_link_answers.cc).
  if (key == "down_osd_script") return standin::CheckScript(value, why);
  if (key == "needs_resync_result" || key == "publish_result") {
    if (value.empty() || value == "none" || value == "drop" || !standin::CheckScript(value, why)) {
      *why = "a result is one number";
      return false;
    }
    return true;
  }
  if (key == "grant_node_id" || key == "first_osd_id" || key == "peer_oss_id" || key == "fail_downloads") {
    uint64_t v = 0;
    if (!standin::ParseNum(value, UINT32_MAX, &v)) {
      *why = "not a number";
      return false;
    }
    return true;
  }
  // The group creators' keys (group_answers.cc).
  if (key == "set_ec_group_script" || key == "set_mirror_group_script" || key == "set_standby_group_script")
    return standin::CheckScript(value, why);
  if (key == "oss_servers" || key == "oss_hosts") return ParseRows(value, 2, UINT32_MAX, &rows, why);
  return true;
}

bool StandInScenario::Change(const std::string& key, const std::string& value, std::string* old,
                             std::string* why) {
  if (key == "name" || key == "node_id" || key == "master" || key == "answer" || key == "tcp_port") {
    *why = "key is fixed at start";
    return false;
  }
  if (!CheckValue(key, value, why)) return false;
  *old = Str(key);
  if (!Set(key, value)) {
    *why = "bad key";
    return false;
  }
  return true;
}

bool StandInScenario::Has(const std::string& key) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return values_.count(key) != 0;
}

std::map<std::string, std::string> StandInScenario::Values() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return values_;
}

std::string StandInScenario::Str(const std::string& key, const std::string& def) const {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? def : it->second;
}

bool StandInScenario::Lookup(const std::string& key, std::string* v) const {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  *v = it->second;
  return true;
}

uint64_t StandInScenario::Uint(const std::string& key, uint64_t def) const {
  std::string v;
  if (!Lookup(key, &v) || !StringTk::IsValidUint64(v)) return def;
  return StringTk::StrToUInt64(v.c_str());
}

bool StandInScenario::Flag(const std::string& key, bool def) const {
  std::string v;
  if (!Lookup(key, &v)) return def;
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
  if (control_fd_ >= 0) close(control_fd_);
  if (control_keep_fd_ >= 0) close(control_keep_fd_);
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
  OpenControl();
  Log("listening udp=%s:%u tcp=%u name=%s node_id=%u master=%d answer=%d", bind_addr_.c_str(), udp_port_,
      scenario_.tcp_port, scenario_.name.c_str(), scenario_.node_id, scenario_.master ? 1 : 0,
      scenario_.answer ? 1 : 0);
  for (const auto& [k, v] : scenario_.Values()) Log("scenario %s=%s", k.c_str(), v.c_str());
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
  // refuse_opcodes=a,b: answered at once with a failure, the way a mgr
  // that cannot serve the request right now answers. The daemon's request
  // library takes this answer as a failed exchange and sends it once more,
  // so every refused attempt arrives here twice.
  for (uint64_t op : scenario_.UintList("refuse_opcodes")) {
    if (op != req.header.opcode) continue;
    Log("refused opcode=%u (%s) from=%s", req.header.opcode, OpCodes::ToStr(req.header.opcode).c_str(),
        req.from_text.c_str());
    return EncodeStandInMsg(SpecialRespMsg(SpecialRespMsg::IndirectRpcError, "refused by the scenario"));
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
    pollfd p[2] = {{fd_, POLLIN, 0}, {control_fd_, POLLIN, 0}};
    int n = poll(p, control_fd_ >= 0 ? 2 : 1, 200);
    if (reload_.exchange(false)) ReloadScenario();
    if (n > 0 && control_fd_ >= 0 && (p[1].revents & POLLIN) != 0) ReadControl();
    for (const auto& tick : table_.ticks()) tick(*this);
    if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;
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
  bool authenticated = StandInConnAuth() == 0;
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
    if (!authenticated) {
      // As the daemon does: nothing but the authentication goes through
      // first, and a wrong value ends the channel.
      AuthenticateChannelMsg auth;
      if (req.header.opcode != AuthenticateChannelMsg::kOpcode) {
        Log("refused unauthenticated opcode=%u (%s) from=%s", req.header.opcode,
            OpCodes::ToStr(req.header.opcode).c_str(), peer.c_str());
        break;
      }
      if (!auth.DecodePayload(req.payload, req.len) ||
          !StandInConnAuthMatches(static_cast<uint64_t>(auth.value))) {
        Log("wrong authentication from=%s", peer.c_str());
        break;
      }
      authenticated = true;
    }
    t_drop_connection = false;
    std::vector<char> out = Dispatch(req);
    if (t_drop_connection) {
      Log("dropped opcode=%u (%s) from=%s", req.header.opcode, OpCodes::ToStr(req.header.opcode).c_str(),
          peer.c_str());
      break;
    }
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

void MgrStandIn::OpenControl() {
  if (control_path_.empty()) return;
  struct stat st {};
  if (stat(control_path_.c_str(), &st) != 0) {
    if (mkfifo(control_path_.c_str(), 0600) != 0)
      throw std::runtime_error("mkfifo " + control_path_ + ": " + strerror(errno));
  } else if (!S_ISFIFO(st.st_mode)) {
    throw std::runtime_error("control path is no FIFO: " + control_path_);
  }
  control_fd_ = open(control_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (control_fd_ < 0) throw std::runtime_error("open " + control_path_ + ": " + strerror(errno));
  // Without a writer of our own, every writer that closes leaves the FIFO at
  // end of file and poll() reports it ready for good.
  control_keep_fd_ = open(control_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  Log("control fifo=%s", control_path_.c_str());
}

void MgrStandIn::ReadControl() {
  char chunk[4096];
  for (;;) {
    ssize_t n = read(control_fd_, chunk, sizeof(chunk));
    if (n <= 0) break;
    control_buf_.append(chunk, static_cast<size_t>(n));
  }
  size_t nl;
  while ((nl = control_buf_.find('\n')) != std::string::npos) {
    std::string line = control_buf_.substr(0, nl);
    control_buf_.erase(0, nl + 1);
    ApplyControl(line);
  }
  // A line longer than this is no control line; drop it whole.
  if (control_buf_.size() > 65536) {
    Log("control line refused: longer than 65536 bytes");
    control_buf_.clear();
  }
}

bool MgrStandIn::ApplyControl(const std::string& raw) {
  std::string line = StringTk::trim(raw);
  if (line.empty() || line[0] == '#') return true;
  size_t eq = line.find('=');
  if (eq == std::string::npos || eq == 0) {
    Log("control line refused: %s (no key=value)", line.c_str());
    return false;
  }
  std::string key = StringTk::trim(line.substr(0, eq));
  std::string value = StringTk::trim(line.substr(eq + 1));
  bool changed;
  {
    std::lock_guard<std::mutex> lk(state_mutex_);
    changed = ChangeLocked(key, value, "control");
  }
  // A cue for a push of its own (nic_net_answers.cc) is no table change.
  if (changed && key != "push_refresh_nics") PushRefreshOsdStates();
  return changed;
}

bool MgrStandIn::ChangeLocked(const std::string& key, const std::string& value, const std::string& why) {
  std::string reason;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      Log("%s line refused: %s=%s (bad key)", why.c_str(), key.c_str(), value.c_str());
      return false;
    }
  if (!StandInScenario::CheckValue(key, value, &reason)) {
    Log("%s line refused: %s=%s (%s)", why.c_str(), key.c_str(), value.c_str(), reason.c_str());
    return false;
  }
  std::string real_key = key, real_value = value;
  if (key == "osd_state") {
    // One osd's row replaces its row in the table, or joins it.
    std::vector<std::vector<uint64_t>> one, rows;
    standin::ParseRows(value, 3, UINT16_MAX, &one, nullptr);
    standin::ParseRows(scenario_.Str("osd_states", "1:0:0,2:0:0"), 3, UINT16_MAX, &rows, nullptr);
    bool found = false;
    for (auto& r : rows)
      if (r[0] == one[0][0]) {
        r = one[0];
        found = true;
      }
    if (!found) rows.push_back(one[0]);
    real_key = "osd_states";
    real_value.clear();
    for (const auto& r : rows)
      real_value += (real_value.empty() ? "" : ",") + std::to_string(r[0]) + ":" + std::to_string(r[1]) + ":" +
                    std::to_string(r[2]);
  }
  std::string old;
  if (!scenario_.Change(real_key, real_value, &old, &reason)) {
    Log("%s line refused: %s=%s (%s)", why.c_str(), key.c_str(), value.c_str(), reason.c_str());
    return false;
  }
  Log("%s changed %s=%s old=%s", why.c_str(), real_key.c_str(), real_value.c_str(), old.c_str());
  Bump("changes");
  return true;
}

void MgrStandIn::ReloadScenario() {
  if (scenario_path_.empty()) {
    Log("reload: no scenario file");
    return;
  }
  StandInScenario fresh;
  std::string err;
  if (!fresh.Load(scenario_path_, &err)) {
    Log("reload refused: %s", err.c_str());
    return;
  }
  Log("reload scenario=%s", scenario_path_.c_str());
  bool changed = false;
  {
    std::lock_guard<std::mutex> lk(state_mutex_);
    for (const auto& [k, v] : fresh.Values()) {
      if (scenario_.Has(k) && scenario_.Str(k) == v) continue;
      changed = ChangeLocked(k, v, "reload") || changed;
    }
  }
  if (changed) PushRefreshOsdStates();
}

void MgrStandIn::PushRefreshOsdStates() {
  for (const StandInDaemon& d : StandInDaemons()) {
    if (d.udp == 0) continue;
    sockaddr_storage to{};
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_port = htons(d.udp);
    if (inet_pton(AF_INET, d.addr.c_str(), &in->sin_addr) != 1) inet_pton(AF_INET, "127.0.0.1", &in->sin_addr);
    std::string ack_id;
    {
      std::lock_guard<std::mutex> lk(state_mutex_);
      ack_id = "osd-states-" + std::to_string(++refresh_pushes_);
    }
    RefreshOsdStatesMsg msg;
    msg.SetAckId(ack_id);
    bool ok = SendDatagram(to, sizeof(sockaddr_in), msg);
    Bump("refresh_pushes");
    Log("sent RefreshOsdStates to=%s.%u addr=%s:%u ack_id=%s ok=%d", d.name.c_str(), d.id, d.addr.c_str(), d.udp,
        ack_id.c_str(), ok ? 1 : 0);
  }
}

std::optional<int32_t> MgrStandIn::NextResult(const std::string& script_key, const std::string& result_key) {
  std::string script = scenario_.Str(script_key);
  {
    std::lock_guard<std::mutex> lk(state_mutex_);
    auto& [text, next] = scripts_[script_key];
    if (text != script) {
      text = script;
      next = 0;
    }
    std::vector<std::string> entries = script.empty() ? std::vector<std::string>{} : standin::Split(script, ',');
    if (next < entries.size()) {
      std::string e = entries[next++];
      if (e == "none") return std::nullopt;
      if (e == "drop") {
        t_drop_connection = true;
        return std::nullopt;
      }
      return static_cast<int32_t>(std::stol(e));
    }
  }
  std::string v = scenario_.Str(result_key, "0");
  try {
    return static_cast<int32_t>(std::stol(v));
  } catch (...) {
    return 0;
  }
}

void MgrStandIn::SetConsistency(const std::vector<std::pair<uint16_t, uint8_t>>& states, const std::string& why) {
  if (states.empty()) return;
  std::lock_guard<std::mutex> lk(state_mutex_);
  std::vector<std::vector<uint64_t>> rows;
  standin::ParseRows(scenario_.Str("osd_states", "1:0:0,2:0:0"), 3, UINT16_MAX, &rows, nullptr);
  std::string text;
  for (const auto& [osd, cons] : states) {
    bool found = false;
    for (auto& r : rows)
      if (r[0] == osd) {
        found = true;
        if (r[2] != cons)
          text += " " + std::to_string(osd) + ":" + std::to_string(r[2]) + "->" + std::to_string(cons);
        r[2] = cons;
      }
    if (!found) {
      rows.push_back({osd, 0, cons});
      text += " " + std::to_string(osd) + ":new->" + std::to_string(cons);
    }
  }
  if (text.empty()) return;
  std::string value;
  for (const auto& r : rows)
    value += (value.empty() ? "" : ",") + std::to_string(r[0]) + ":" + std::to_string(r[1]) + ":" +
             std::to_string(r[2]);
  std::string old, reason;
  scenario_.Change("osd_states", value, &old, &reason);
  Log("state table changed by %s:%s osd_states=%s", why.c_str(), text.c_str(), value.c_str());
}
