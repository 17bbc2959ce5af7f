// Decides whether a pushed command comes from a mgr: its source address must
// be one of the configured mgr addresses (what reaches the very first mgr)
// or an address of a mgr node the daemon knows. Commands that install a
// master mgr, remap or unmap osds or remove nodes pass through it. The
// application owns one and installs it before its servers start; any thread
// asks, the address lists are guarded by the gate's mutex.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/ip_addr.h"
#include "common/process_registry.h"
#include "net/message/net_message.h"

class NodeStoreServers;

class MgrGate {
 public:
  // The comma-separated mgr address list (the cluster_addr setting);
  // entries that do not parse are skipped.
  void SetConfiguredAddrs(const std::string& csv);
  // Where the addresses of the known mgr nodes come from (asked per check).
  void SetKnownMgrAddrs(std::function<std::vector<IpAddr>()> fn);
  // The known mgr nodes are those of `mgrs`: the NICs of their connection
  // pools, asked per check. The store must outlive the gate's use.
  void BindToMgrStore(NodeStoreServers* mgrs);

  bool IsMgrAddress(const sockaddr* sa) const;
  bool IsMgrIp(const IpAddr& ip) const;
  // Whether the request came from a mgr address: a datagram's source, or
  // the connected peer of a stream request. A request whose sender is not
  // known at all is not from a mgr.
  bool IsFromMgr(const NetMessage::RespCtx& ctx) const;
  // IsFromMgr, with a log line for a refusal.
  bool Admit(const NetMessage::RespCtx& ctx, const char* what) const;

  // The running App's gate, lent through the process registry; the handlers
  // use it, and none lent refuses all.
  static MgrGate* Instance() { return ProcessRegistry::Get().mgr_gate.load(std::memory_order_acquire); }
  static bool AdmitByInstance(const NetMessage::RespCtx& ctx, const char* what);

  // The address of a datagram's source, IPv4-mapped IPv6 as IPv4; invalid
  // for another family.
  static IpAddr FromSockaddr(const sockaddr* sa);

 private:
  mutable std::mutex mutex_;
  std::set<IpAddr> configured_;
  std::function<std::vector<IpAddr>()> known_;
};
