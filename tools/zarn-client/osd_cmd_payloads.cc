#include "tools/zarn-client/osd_cmd_payloads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "net/message/catalogue/osd_cmd_msgs.h"
#include "net/message/request_msgs.h"
#include "nodes/node_list_msgs.h"

std::unique_ptr<NetMessage> BuildOsdCmd(uint16_t opcode, const OsdCmdArgs& a) {
  switch (opcode) {
    case AddOsdMsg::kOpcode: return std::make_unique<AddOsdMsg>(a.path);
    case RmOsdMsg::kOpcode: return std::make_unique<RmOsdMsg>(a.osd);
    case UpOsdMsg::kOpcode: return std::make_unique<UpOsdMsg>(a.osd);
    case DownOsdMsg::kOpcode: {
      auto m = std::make_unique<DownOsdMsg>();
      m->header.featureFlags = 0x1;
      m->osd_id = a.osd;
      return m;
    }
    case StatOsdPathMsg::kOpcode: {
      auto m = std::make_unique<StatOsdPathMsg>(a.osd);
      if (a.raw) m->header.featureFlags = 0x1;
      return m;
    }
    case UnmapOsdMsg::kOpcode: {
      // The message refers to the ack id's bytes: they live in `a`.
      auto m = std::make_unique<UnmapOsdMsg>(a.osd);
      m->SetAckId(a.ack);
      return m;
    }
    default: return nullptr;
  }
}

std::vector<char> DatagramExchange(const NetMessage& msg, const std::string& host, uint16_t port,
                                   const std::string& bind, int timeout_ms) {
  std::vector<char> out(msg.MeasureMessage());
  Encoder enc = msg.EncodeMessage(out.data(), static_cast<uint32_t>(out.size()));
  if (enc.Failed()) return {};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::vector<char> in;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  bool ok = ::inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1 &&
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
  if (ok && !bind.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ok = ::inet_pton(AF_INET, bind.c_str(), &from.sin_addr) == 1 &&
         ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0;
  }
  if (ok && ::sendto(fd, out.data(), enc.length(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                static_cast<ssize_t>(enc.length())) {
    in.resize(65536);
    const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    in.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  return in;
}
