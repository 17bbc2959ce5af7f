// What the etcd client asks of the application it runs in: whether the local
// node is the master, the local NICs and their subnet match for the device choice, the control queue
// and start flag that choose the leader search, and the credentials. The
// owner of the client implements it and outlives the client; every member
// may be called from any thread.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "net/sock/nic_address.h"

class MultiWorkQueue;

namespace etcd {

class ClientApp {
 public:
  virtual ~ClientApp() = default;

  // A queue with at least three workers, or null; the parallel leader search
  // runs on it only when app_start() also answers true.
  virtual MultiWorkQueue* GetControlQueue() { return nullptr; }
  virtual bool app_start() { return false; }
  // The local node's master flag.
  virtual bool LocalNodeIsMaster() { return false; }
  virtual std::list<NicAddress> local_nic_list() { return {}; }
  // Leading bits in which two dotted IPv4 addresses agree: the NIC
  // inventory's rule, which lives above this library. No device is chosen
  // with the default.
  virtual uint8_t CountMatchingBits(const std::string&, const std::string&) { return 0; }
  // The etcd_user_name and etcd_user_password settings; an empty name skips
  // authentication.
  virtual std::string etcd_user_name() { return {}; }
  virtual std::string etcd_user_password() { return {}; }
};

}  // namespace etcd
