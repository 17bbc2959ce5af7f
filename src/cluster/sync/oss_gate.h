// Decides whether a request comes from a storage server (oss) node: its
// source address must be an address of an oss node of the cluster map (the
// oss node store, which only the mgr fills: its node lists, pushes and
// heartbeats) or one of this daemon's own addresses. Internal requests
// between storage servers (state commands from a partner, forwarded copies
// and maintenance, remove-paths, EC peer reads and writes, redo, migrate
// writes, last-ping overrides) pass through it, and its partner form ties a
// request to the node that serves a named osd. The application owns one and
// binds it before its servers start; any thread asks. The address sources
// are asked per check, outside the gate's mutex, which guards only the
// installed functions.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/ip_addr.h"
#include "common/process_registry.h"
#include "net/message/net_message.h"

class NodeStoreServers;
class OsdMapper;

class OssGate {
 public:
  using AddrList = std::vector<IpAddr>;

  // Answers from the cluster map: `oss` for the known nodes and their
  // addresses (client and sync NICs), `osds` for the node of an osd, and
  // this daemon's node id and own addresses, asked per check. The stores
  // must outlive the gate's use.
  void BindToMap(NodeStoreServers* oss, const OsdMapper* osds, std::function<uint32_t()> local_id,
                 std::function<AddrList()> local_addrs);

  // The addresses of every oss node the store knows.
  void SetKnownOssAddrs(std::function<AddrList()> fn);
  // This daemon's own addresses (its client and sync NICs).
  void SetLocalAddrs(std::function<AddrList()> fn);
  // The addresses of one oss node by id, the local node's own included
  // (empty when unknown).
  void SetNodeAddrs(std::function<AddrList(uint32_t node)> fn);
  // The node that serves an osd (the osd map), 0 when none.
  void SetNodeOfOsd(std::function<uint32_t(uint16_t osd)> fn);

  bool IsOssIp(const IpAddr& ip) const;
  // Whether the request came from an oss node: a datagram's source, or the
  // connected peer of a stream request. A request whose sender is not known
  // at all is not from an oss node.
  bool IsFromOss(const NetMessage::RespCtx& ctx) const;
  // IsFromOss, with a log line that names the requester for a refusal.
  bool Admit(const NetMessage::RespCtx& ctx, const char* what) const;
  // Whether the request came from the node that the osd map gives for
  // `osd`. An osd without a node, or a node without addresses, admits
  // nobody.
  bool IsFromNodeOfOsd(const NetMessage::RespCtx& ctx, uint16_t osd) const;

  // The running App's gate, lent through the process registry; none lent
  // refuses all.
  static OssGate* Instance() { return ProcessRegistry::Get().oss_gate.load(std::memory_order_acquire); }
  static bool IsFromOssByInstance(const NetMessage::RespCtx& ctx);
  static bool AdmitByInstance(const NetMessage::RespCtx& ctx, const char* what);

  // A request over this daemon's own in-process connection (its local
  // node pool): it comes from this daemon, whatever address its pair shows.
  static bool IsInProcess(const NetMessage::RespCtx& ctx);

  // The requester's address: a datagram's source, else the stream's peer;
  // invalid when neither is known.
  static IpAddr SenderOf(const NetMessage::RespCtx& ctx);

 private:
  static bool Holds(const AddrList& list, const IpAddr& plain);
  // Whether a plain address is one of a known oss node's.
  void SetKnownOss(std::function<bool(const IpAddr& plain)> fn);

  mutable std::mutex mutex_;
  std::function<bool(const IpAddr&)> known_;
  std::function<AddrList()> local_;
  std::function<AddrList(uint32_t)> node_addrs_;
  std::function<uint32_t(uint16_t)> node_of_osd_;
};
