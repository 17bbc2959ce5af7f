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

constexpr uint16_t kHeartbeatRequest = 1019;
constexpr uint16_t kHeartbeat = 1020;

// The heartbeat record as a mgr sends it: version information, no NICs
// beyond an empty list, no acknowledgement wanted.
class StandInHeartbeat : public NetMessage {
 public:
  StandInHeartbeat(const StandInScenario& s, uint16_t udp_port)
      : NetMessage(kHeartbeat), s_(s), udp_port_(udp_port) {
    header.featureFlags = 0x08;
  }
  void EncodePayload(Encoder& enc) const override {
    BitStore features;
    features.SetSize(32);
    features.ClearBits();
    features.Encode(enc);
    enc % uint64_t{0} % uint64_t{0};
    enc % uint32_t{4} % uint32_t{0x04070300};
    static const char kVersion[] = "0.1.0.stand-in";
    enc % encdec::RawStringEnc(kVersion, sizeof(kVersion) - 1, 1);
    enc % encdec::RawStringEnc(s_.name.data(), static_cast<uint32_t>(s_.name.size()), 1);
    enc % encdec::RawStringEnc("", 0, 4);
    enc % s_.node_id % uint32_t{0} % false % s_.master % udp_port_ % s_.tcp_port;
    enc % uint32_t{0};
  }
  bool DecodePayload(const char*, size_t) override { return false; }

 private:
  const StandInScenario& s_;
  uint16_t udp_port_;
};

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
  } else {
    return false;
  }
  return true;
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

MgrStandIn::MgrStandIn(StandInScenario scenario, std::string bind_addr, uint16_t udp_port,
                       FILE* log)
    : scenario_(std::move(scenario)), bind_addr_(std::move(bind_addr)), udp_port_(udp_port),
      log_(log) {}

MgrStandIn::~MgrStandIn() {
  if (fd_ >= 0) close(fd_);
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
    throw std::runtime_error("bind " + bind_addr_ + ":" + std::to_string(udp_port_) + ": " +
                             strerror(errno));
  Log("listening udp=%s:%u name=%s node_id=%u master=%d answer=%d", bind_addr_.c_str(),
      udp_port_, scenario_.name.c_str(), scenario_.node_id, scenario_.master ? 1 : 0,
      scenario_.answer ? 1 : 0);
}

std::vector<char> MgrStandIn::Heartbeat() const {
  StandInHeartbeat hb(scenario_, udp_port_);
  std::vector<char> buf(hb.MeasureMessage());
  Encoder enc = hb.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  buf.resize(enc.Failed() ? 0 : enc.length());
  return buf;
}

void MgrStandIn::Run() {
  std::vector<char> buf(65536);
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    int n = poll(&p, 1, 200);
    if (n <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t got =
        recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got <= 0) continue;
    NetMessageHeader h;
    if (!NetMessageHeader::Parse(buf.data(), static_cast<size_t>(got), &h)) {
      Log("received short datagram len=%zd from=%s", got, AddrText(from).c_str());
      continue;
    }
    Log("received opcode=%u (%s) features=0x%x len=%zd from=%s", h.opcode,
        OpCodes::ToStr(h.opcode).c_str(), h.featureFlags, got, AddrText(from).c_str());
    if (h.opcode == kHeartbeatRequest && scenario_.answer) {
      std::vector<char> hb = Heartbeat();
      if (sendto(fd_, hb.data(), hb.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len) < 0)
        Log("send heartbeat failed err=%d", errno);
      else
        Log("sent heartbeat to=%s master=%d", AddrText(from).c_str(), scenario_.master ? 1 : 0);
    }
  }
  Log("stopped");
}

void MgrStandIn::Log(const char* fmt, ...) {
  char text[512];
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
  fprintf(log_, "[mgr-stand-in] [%s.%03ld] %s\n", stamp, ts.tv_nsec / 1000000, text);
  fflush(log_);
}
