#include "nic/rdma_queries.h"

#include <cstring>
#include <list>

#include "common/process_registry.h"
#include "net/sock/rdma_socket.h"

namespace {

// Binds a fresh RDMA socket to `addr` (port 0), which attaches it to the
// device that owns the address, and hands the device to `query`.
template <typename Query>
bool WithBoundDevice(const IpAddr& addr, std::string* err, Query query) {
  if (addr.type != IpAddrType_V4) {
    *err = "RDMA is bound to IPv4 addresses only";
    return false;
  }
  try {
    RDMASocketImpl sock{std::list<NicAddress>()};
    uint32_t v4 = 0;
    std::memcpy(&v4, addr.addr, 4);
    sock.BindToAddr(v4, 0);
    query(sock.GetIbvDevice());
    return true;
  } catch (const SocketException& e) {
    *err = e.what();
    return false;
  }
}

class SocketRdmaQueries : public RdmaQueries {
 public:
  bool DevicesExist() override { return RDMASocket::RDMADevicesExist(); }
  bool QueryLinkLayer(const IpAddr& addr, int* link_layer, std::string* err) override {
    return WithBoundDevice(addr, err, [&](void* dev) { *link_layer = RDMASocket::QueryHcaLinkLayer(dev); });
  }
  bool QueryPortActive(const IpAddr& addr, bool* active, std::string* err) override {
    return WithBoundDevice(addr, err, [&](void* dev) { *active = RDMASocket::QueryHcaState(dev) == 0; });
  }
};

SocketRdmaQueries g_sockets;

}  // namespace

RdmaQueries& RdmaQueries::Get() {
  RdmaQueries* lent = ProcessRegistry::Get().rdma_queries.load(std::memory_order_acquire);
  return lent != nullptr ? *lent : g_sockets;
}
