// What the connection pools take from the application and the configuration:
// the settings they read at each use, the local NIC lists, the address
// filters, the client-network lookup, the NIC detector and the transports not
// built into this folder. The running App owns the instance and lends it out
// through the process registry; without an App, Get() answers a default one
// (which tests fill). The owner fills the plain members before the first pool
// is made and leaves them alone afterwards; the settings are atomics any
// thread may change.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "common/ip_addr.h"
#include "common/time.h"
#include "net/sock/nic_address.h"
#include "net/sock/node_type.h"

class ConnPoolOwner;
class NetFilter;
class NodeConnPool;
class PooledSocket;
class SocketConnDetector;

struct ConnPoolSettings {
  std::atomic<uint32_t> nr_conn_socks_pernode{256};
  std::atomic<uint32_t> conn_fallback_secs{900};
  std::atomic<bool> enable_multi_channel{false};
  std::atomic<uint32_t> tcp_buf_size{4194304};
  std::atomic<uint32_t> rdma_buf_num{40};
  std::atomic<uint32_t> rdma_buf_size{32768};
  std::atomic<uint32_t> rdma_tos{0};
  std::atomic<uint32_t> timeout_sock_send{0};
  std::atomic<uint32_t> timeout_sock_recv{0};
  // The connection-authentication value; 0 when none is configured.
  std::atomic<uint64_t> conn_auth_value{0};
};

// The NIC detector's services that the pools call.
class PoolNicDetector {
 public:
  virtual ~PoolNicDetector() = default;
  // Queues the pool for a probe of its marked pairs (the detector's own lock).
  virtual void AddPoolToDetect(NodeConnPool* pool) = 0;
  // 1 when the local NIC does not work, 0 when it does.
  virtual int DetectLocalNic(const std::list<NicAddress>& local_nics, NicAddress& nic) = 0;
};

struct NodeConnPoolEnv {
  ConnPoolSettings settings;

  // The application's local and sync NIC lists; the unreachable marks point
  // into them. A null sync list means the node has none.
  std::shared_ptr<std::list<NicAddress>> local_nics = std::make_shared<std::list<NicAddress>>();
  std::shared_ptr<std::list<NicAddress>> sync_nics;
  // Subnet filter and TCP-only filter; null or empty admits everything.
  const NetFilter* net_filter = nullptr;
  const NetFilter* tcp_filter = nullptr;
  // Client-network name of an address; unset answers "" for every address.
  std::function<std::string(const IpAddr&)> query_cidr;
  // The application's NIC detector; null when there is none.
  std::atomic<PoolNicDetector*> nic_detector{nullptr};
  // The application's socket connection detector; null when there is none.
  std::atomic<SocketConnDetector*> conn_detector{nullptr};
  // Makes an unconnected RDMA socket with the pools' buffer geometry; unset
  // while no RDMA transport is built in, so RDMA NICs are skipped.
  std::function<PooledSocket*(const NicAddress& peer, const std::list<NicAddress>& nics)> rdma_socket_factory;
  // Whether a peer of that version and type accepts the pair probe; unset
  // uses the built-in version gate of the probe.
  std::function<bool(const std::string& version, NodeType type)> probe_supported;
  // The application's own node, for log lines only.
  std::string local_node_str;
  // Monotonic clock in milliseconds; tests replace it to age sockets.
  int64_t (*now_ms)() = &CoarseNowMs;

  std::string QueryCidrByIp(const IpAddr& addr) const { return query_cidr ? query_cidr(addr) : std::string(); }
  // The NICs a transfer to a peer goes out from: the sync NICs when the node
  // has any, else the local ones.
  std::list<NicAddress> SyncOrLocalNics() const {
    if (sync_nics && !sync_nics->empty()) return *sync_nics;
    if (local_nics) return *local_nics;
    return {};
  }

  // The App's instance while one lives, else the default one.
  static NodeConnPoolEnv& Get();
};
