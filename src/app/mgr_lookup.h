// The start-up search for the master mgr: heartbeat requests go over UDP to
// every configured mgr address, and the first heartbeat answer that comes
// from one of those addresses and names itself master is taken. Used by the
// App on the main thread only; the wait also returns early when the App's
// wake-up descriptor becomes readable (a signal or a stop request).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

// What a master mgr's heartbeat tells about it.
struct MgrNodeInfo {
  std::string name;
  uint32_t node_id = 0;
  uint32_t node_type = 0;
  bool is_master = false;
  uint16_t udp_port = 0;
  uint16_t tcp_port = 0;
  std::string version;
  sockaddr_storage addr{};  // where the heartbeat came from
  socklen_t addr_len = 0;
};

class MgrLookup {
 public:
  // Binds a UDP socket to `local_port` on every address (IPv6 with IPv4
  // mapped, or IPv4 alone). Throws std::runtime_error when it cannot.
  explicit MgrLookup(uint16_t local_port);
  ~MgrLookup();
  MgrLookup(const MgrLookup&) = delete;
  MgrLookup& operator=(const MgrLookup&) = delete;

  // Sends one heartbeat request to each address of the comma-separated list
  // (names are resolved; a name that does not resolve is skipped), then waits
  // up to `timeout_ms` for a master's heartbeat from one of them. Null when
  // none came, or when `wake_fd` became readable (left unread).
  std::shared_ptr<MgrNodeInfo> WaitForMaster(const std::string& addresses, uint16_t mgr_port,
                                             int timeout_ms, int wake_fd);

  // Reads a heartbeat datagram (40-byte header and payload) as far as the
  // fields in front of the NIC lists; false when it is no heartbeat.
  static bool ParseHeartbeat(const char* buf, size_t len, MgrNodeInfo* out);
  // The heartbeat request datagram.
  static std::vector<char> HeartbeatRequest();

 private:
  int fd_ = -1;
  bool v6_ = false;
};
