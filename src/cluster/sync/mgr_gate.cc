#include "cluster/sync/mgr_gate.h"

#include <netinet/in.h>

#include <cstring>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/socket_tk.h"
#include "common/string_tk.h"
#include "net/message/response_sink.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

namespace {}  // namespace

IpAddr MgrGate::FromSockaddr(const sockaddr* sa) {
  IpAddr out;
  if (sa == nullptr) return out;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    out.type = IpAddrType_V4;
    memcpy(out.addr, &in->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out.type = IpAddrType_V6;
    memcpy(out.addr, &in6->sin6_addr, 16);
  }
  return out.Plain();
}

void MgrGate::SetConfiguredAddrs(const std::string& csv) {
  std::set<IpAddr> addrs;
  size_t start = 0;
  while (start <= csv.size()) {
    size_t end = csv.find(',', start);
    if (end == std::string::npos) end = csv.size();
    std::string item = csv.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    IpAddr a;
    if (!item.empty() && SocketTk::IpstrToAddr(item, &a)) addrs.insert(a.Plain());
    start = end + 1;
  }
  std::lock_guard<std::mutex> lk(mutex_);
  configured_ = std::move(addrs);
}

void MgrGate::SetKnownMgrAddrs(std::function<std::vector<IpAddr>()> fn) {
  std::lock_guard<std::mutex> lk(mutex_);
  known_ = std::move(fn);
}

void MgrGate::BindToMgrStore(NodeStoreServers* mgrs) {
  SetKnownMgrAddrs([mgrs] {
    std::vector<IpAddr> out;
    for (const auto& n : mgrs->RefAllNodes())
      if (n->conn_pool)
        for (const NicAddress& nic : n->conn_pool->nic_list()) out.push_back(nic.ip);
    return out;
  });
}

bool MgrGate::IsMgrAddress(const sockaddr* sa) const { return IsMgrIp(FromSockaddr(sa)); }

bool MgrGate::IsFromMgr(const NetMessage::RespCtx& ctx) const {
  if (ctx.peer_addr != nullptr) return IsMgrAddress(ctx.peer_addr);
  IpAddr peer;
  return ctx.sock != nullptr && ctx.sock->PeerIp(&peer) && IsMgrIp(peer);
}

bool MgrGate::IsMgrIp(const IpAddr& ip) const {
  IpAddr from = ip.Plain();
  if (!from.IsValid()) return false;
  std::function<std::vector<IpAddr>()> known;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (configured_.count(from) != 0) return true;
    known = known_;
  }
  if (!known) return false;
  for (const IpAddr& a : known())
    if (a.Plain() == from) return true;
  return false;
}

bool MgrGate::Admit(const NetMessage::RespCtx& ctx, const char* what) const {
  if (IsFromMgr(ctx)) return true;
  ZLOG_LIMITED(LogTopic::Communication, LogWarn,
               "Refused mgr command from a sender that is not a mgr. msg={} from={}", what, ctx.peer_name());
  return false;
}

bool MgrGate::AdmitByInstance(const NetMessage::RespCtx& ctx, const char* what) {
  MgrGate* gate = Instance();
  if (gate != nullptr) return gate->Admit(ctx, what);
  ZLOG_LIMITED(LogTopic::Communication, LogWarn,
               "Refused mgr command: no mgr addresses known yet. msg={} from={}", what, ctx.peer_name());
  return false;
}
