#include "cluster/sync/oss_gate.h"

#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/mgr_gate.h"
#include "common/logger.h"
#include "net/message/response_sink.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

void OssGate::BindToMap(NodeStoreServers* oss, const OsdMapper* osds, std::function<uint32_t()> local_id,
                        std::function<AddrList()> local_addrs) {
  SetLocalAddrs(local_addrs);
  // Asked for every request between storage servers (forwarded writes, EC
  // peer reads and writes): the nodes' NIC lists are walked in place, never
  // copied.
  SetKnownOss([oss](const IpAddr& plain) {
    for (const auto& n : oss->RefAllNodes())
      if (n->HasAddr(plain)) return true;
    return false;
  });
  SetNodeAddrs([oss, local_id, local_addrs](uint32_t id) {
    if (id == local_id()) return local_addrs();
    std::shared_ptr<Node> n = oss->RefNode(id);
    return n ? n->Addrs() : AddrList();
  });
  SetNodeOfOsd([osds](uint16_t osd) { return osds->GetNodeByOsd(osd); });
}

void OssGate::SetKnownOssAddrs(std::function<AddrList()> fn) {
  SetKnownOss([fn = std::move(fn)](const IpAddr& plain) { return fn && Holds(fn(), plain); });
}

void OssGate::SetKnownOss(std::function<bool(const IpAddr& plain)> fn) {
  std::lock_guard<std::mutex> lk(mutex_);
  known_ = std::move(fn);
}

void OssGate::SetLocalAddrs(std::function<AddrList()> fn) {
  std::lock_guard<std::mutex> lk(mutex_);
  local_ = std::move(fn);
}

void OssGate::SetNodeAddrs(std::function<AddrList(uint32_t node)> fn) {
  std::lock_guard<std::mutex> lk(mutex_);
  node_addrs_ = std::move(fn);
}

void OssGate::SetNodeOfOsd(std::function<uint32_t(uint16_t osd)> fn) {
  std::lock_guard<std::mutex> lk(mutex_);
  node_of_osd_ = std::move(fn);
}

IpAddr OssGate::SenderOf(const NetMessage::RespCtx& ctx) {
  if (ctx.peer_addr != nullptr) return MgrGate::FromSockaddr(ctx.peer_addr);
  IpAddr peer;
  if (ctx.sock != nullptr && ctx.sock->PeerIp(&peer)) return peer.Plain();
  return IpAddr{};
}

bool OssGate::Holds(const AddrList& list, const IpAddr& plain) {
  for (const IpAddr& a : list)
    if (a.Plain() == plain) return true;
  return false;
}

bool OssGate::IsOssIp(const IpAddr& ip) const {
  const IpAddr from = ip.Plain();
  if (!from.IsValid()) return false;
  std::function<bool(const IpAddr&)> known;
  std::function<AddrList()> local;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    known = known_;
    local = local_;
  }
  if (local && Holds(local(), from)) return true;
  return known && known(from);
}

bool OssGate::IsFromOss(const NetMessage::RespCtx& ctx) const {
  return IsInProcess(ctx) || IsOssIp(SenderOf(ctx));
}

bool OssGate::IsInProcess(const NetMessage::RespCtx& ctx) {
  return ctx.peer_addr == nullptr && ctx.sock != nullptr && ctx.sock->InProcess();
}

bool OssGate::Admit(const NetMessage::RespCtx& ctx, const char* what) const {
  if (IsFromOss(ctx)) return true;
  ZLOG_WARN(LogTopic::Communication, "Refused oss request from a sender that is not an oss node. msg={} from={}",
            what, ctx.peer_name());
  return false;
}

bool OssGate::IsFromNodeOfOsd(const NetMessage::RespCtx& ctx, uint16_t osd) const {
  const IpAddr from = SenderOf(ctx);
  if (!from.IsValid()) return false;
  std::function<AddrList(uint32_t)> node_addrs;
  std::function<uint32_t(uint16_t)> node_of_osd;
  std::function<AddrList()> local;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    node_addrs = node_addrs_;
    node_of_osd = node_of_osd_;
    local = local_;
  }
  if (!node_of_osd || !node_addrs) return false;
  const uint32_t node = node_of_osd(osd);
  if (node == 0) return false;
  const AddrList addrs = node_addrs(node);
  if (!IsInProcess(ctx)) return Holds(addrs, from);
  // From this daemon itself: the osd's node must be this one.
  if (!local) return false;
  for (const IpAddr& a : local())
    if (Holds(addrs, a.Plain())) return true;
  return false;
}

bool OssGate::IsFromOssByInstance(const NetMessage::RespCtx& ctx) {
  OssGate* gate = Instance();
  return gate != nullptr && gate->IsFromOss(ctx);
}

bool OssGate::AdmitByInstance(const NetMessage::RespCtx& ctx, const char* what) {
  OssGate* gate = Instance();
  if (gate != nullptr) return gate->Admit(ctx, what);
  ZLOG_WARN(LogTopic::Communication, "Refused oss request: no oss nodes known yet. msg={} from={}", what,
            ctx.peer_name());
  return false;
}
