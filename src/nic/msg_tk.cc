#include "nic/msg_tk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#include "common/abstract_app.h"
#include "common/cidr_names.h"
#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "common/process_registry.h"
#include "common/special_work.h"
#include "common/string_tk.h"
#include "common/thread.h"
#include "net/message/abstract_net_message_factory.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/message/simple_msgs.h"
#include "net/server/msg_buf.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/peer_nic_list.h"
#include "net/sock/socket_exception.h"
#include "nic/network_card.h"
#include "nic/nic_msgs.h"
#include "nodes/node.h"

namespace mc {

namespace {

constexpr LogTopic kTopic = LogTopic::General;

// The state one fan-out shares between its caller and its works; the last
// holder frees it, which may be a work that ends after SendReq returned.
struct SpecialWorkArgs {
  std::shared_ptr<Node> node;
  const NetMessage* msg = nullptr;
  unsigned resp_msg_type = 0;
  std::mutex result_mutex;
  ZarnErr result = ZarnErr_RpcSendFailed;
  std::mutex done_mutex;
  std::condition_variable done_cond;
  uint32_t done_count = 0;
  uint32_t total = 0;  // works queued; set before the first is
  // Works that have not yet copied the request; wide enough for any list.
  std::atomic<uint32_t> pending_send{0};
};

void HandlerResp(SpecialWorkArgs& args, const std::string& cidr, NetMessage* resp) {
  if (resp->opcode() != OpCodes::kChangeOsdConsistencyStatesResp) return;
  auto* v = dynamic_cast<SimpleIntMsg*>(resp);
  if (v == nullptr) return;
  const auto r = static_cast<ZarnErr>(v->value);
  if (r != ZarnErr_OK)
    ZLOG_WARN(LogTopic::States, "Mgr node can't accept osd state cidr={} result={}", cidr, r);
  else
    ZLOG_DBG(LogTopic::States, "Mgr node accept osd state cidr={}", cidr);
  std::lock_guard<std::mutex> lk(args.result_mutex);
  if (args.result != ZarnErr_OK && r != ZarnErr_RpcSendFailed) args.result = r;
}

// One attempt over one network; false asks for one more.
bool Communicate(SpecialWorkArgs& args, const std::string& cidr, const char* data, uint32_t len, char* bufout,
                 uint32_t lenout, NodeConnPool* pool) {
  // The node's text is for the failure lines only: built when one is written.
  const Node& from = *args.node;
  Socket* sock = nullptr;
  try {
    sock = pool->AcquireSpecialSocket(cidr);
    if (sock == nullptr) {
      ZLOG_DBG(kTopic, "Failed to acquire socket from={} cidr={}", from.ToStr(), cidr);
      return true;
    }
    sock->Send(data, len, 0);
    const uint32_t n = MsgBuf::RecvMsgBuf(sock, bufout, lenout, MsgTkEnv::Get().recv_timeout_ms);
    if (n == 0) {
      ZLOG_WARN(kTopic, "Failed to receive response from={} cidr={}", sock->peer_name, cidr);
      pool->InvalidateSpecialStreamSocket(cidr, sock);
      return false;
    }
    AbstractNetMessageFactory* factory = MsgTkEnv::Get().Factory();
    std::unique_ptr<NetMessage> answer(factory != nullptr ? factory->CreateMessage(bufout, n) : nullptr);
    if (answer == nullptr || answer->opcode() != args.resp_msg_type) {
      ZLOG_WARN(kTopic, "Receive invalid response msg_type={} expected_type={} peer={} cidr={}",
                answer ? answer->opcode() : 0, args.resp_msg_type, sock->peer_name, cidr);
      pool->InvalidateSpecialStreamSocket(cidr, sock);
      return false;
    }
    pool->ClearPairMark(sock);
    pool->ReleaseSpecialStreamSocket(cidr, sock);
    HandlerResp(args, cidr, answer.get());
    return true;
  } catch (const SocketConnectException& e) {
    ZLOG_WARN(kTopic, "Failed to connect peer={} cidr={} err={}", from.ToStr(), cidr, e.what());
  } catch (const SocketException& e) {
    if (sock != nullptr && sock->first_used()) pool->AddUnreachable(sock);
    ZLOG_WARN(kTopic, "Failed to send peer={} cidr={} err={}", from.ToStr(), cidr, e.what());
  }
  if (sock != nullptr) pool->InvalidateSpecialStreamSocket(cidr, sock);
  return false;
}

void ProcessOne(SpecialWorkArgs& args, const std::string& cidr, char* bufin, uint32_t lenin, char* bufout,
                uint32_t lenout) {
  // The request goes into the worker's buffer when it fits; a larger one
  // into a buffer of its own, never sent with a length past its buffer.
  std::vector<char> own;
  const char* data = bufin;
  uint32_t len = 0;
  {
    Encoder enc = args.msg->EncodeMessage(bufin, lenin);
    if (!enc.Failed() && enc.length() <= lenin) {
      len = static_cast<uint32_t>(enc.length());
    } else {
      own = MsgBuf::CreateMsgBuf(*args.msg);
      data = own.data();
      len = static_cast<uint32_t>(own.size());
    }
  }
  // From here on the request is not touched: the caller may free it.
  args.pending_send.fetch_sub(1, std::memory_order_acq_rel);
  NodeConnPool* pool = args.node->conn_pool.get();
  if (len >= NetMessageHeader::kLength && pool != nullptr && bufout != nullptr) {
    if (!Communicate(args, cidr, data, len, bufout, lenout, pool))
      (void)Communicate(args, cidr, data, len, bufout, lenout, pool);  // logged; the caller sees no answer
  }
}

// Run by the work once its worker no longer counts as busy on the network.
// Only the last work wakes the caller: an earlier wake-up would find works
// left and put it back to sleep, one more switch on the hot path.
void Done(SpecialWorkArgs& args) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lk(args.done_mutex);
    last = ++args.done_count >= args.total;
  }
  if (last) args.done_cond.notify_all();
}

}  // namespace

int MsgTkEnv::CidrToId(const std::string& cidr) const {
  if (cidr_to_id) return cidr_to_id(cidr);
  CidrNames* cidrs = ProcessRegistry::Get().cidr_names.load(std::memory_order_acquire);
  return cidrs != nullptr ? cidrs->CidrToId(cidr) : -1;
}

AbstractNetMessageFactory* MsgTkEnv::Factory() const {
  return factory != nullptr ? factory : ProcessRegistry::Get().msg_factory.load(std::memory_order_acquire);
}

MsgTkEnv& MsgTkEnv::Get() {
  static MsgTkEnv env;
  return env;
}

std::vector<DumpNicStatusData> MsgTk::GetNicStatusData(const std::vector<std::shared_ptr<Node>>& nodes) {
  std::vector<DumpNicStatusData> out;
  for (const std::shared_ptr<Node>& n : nodes)
    if (n) PushNicStatus(n, out);
  return out;
}

void MsgTk::PushNicStatus(const std::shared_ptr<Node>& node, std::vector<DumpNicStatusData>& out) {
  PushNicStatus(node, false, out);
  PushNicStatus(node, true, out);
}

void MsgTk::PushNicStatus(const std::shared_ptr<Node>& node, bool is_sync, std::vector<DumpNicStatusData>& out) {
  NodeConnPool* pool = is_sync ? node->sync_pool.get() : node->conn_pool.get();
  if (pool == nullptr) return;
  std::shared_ptr<PeerNicList> peers = pool->nic_list_ptr();
  const int64_t now = PeerNicList::RealtimeNowNs();
  for (const NicAddress& peer : *peers) {
    // A copy taken under the list's lock; the texts are built without it.
    const PeerNicList::Marks marks = peers->GetMarks(&peer);
    if (marks.empty()) continue;
    DumpNicStatusData d;
    d.node_id = static_cast<uint16_t>(node->num_id & 0xFFFF);
    d.is_sync = is_sync;
    d.nic_type = peer.nic_type;
    d.ip = NetworkCard::AddrText(peer.ip);
    for (const auto& [local, t] : marks) {
      UnreachablePeer p;
      p.local = local != nullptr                ? NetworkCard::AddrText(local->ip)
                : peer.ip.type == IpAddrType_V4 ? "0.0.0.0"
                                                : "::";
      p.secs = now > t ? static_cast<uint64_t>((now - t) / 1000000) / 1000 : 0;
      d.unreachable_peers.push_back(std::move(p));
    }
    out.push_back(std::move(d));
  }
}

std::set<std::string> MsgTk::GetLocalUpCidrs() {
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  std::set<std::string> out;
  std::shared_ptr<std::list<NicAddress>> local = env.local_nics;
  if (!local) return out;
  for (const NicAddress& n : *local)
    if (NicStateOf(n) == 0) out.insert(env.QueryCidrByIp(n.ip));
  return out;
}

bool MsgTk::FanOutToMgr(const std::shared_ptr<Node>& master, const NetMessage& req, unsigned resp_msg_type,
                        const std::string& cidrs, const std::list<NicAddress>& local,
                        const std::function<std::string(const IpAddr&)>& network_of, MultiWorkQueue* queue,
                        ZarnErr* result) {
  // A host none of whose NICs lies in a configured client network has
  // nothing to fan out over: its one mgr connection carries the request.
  bool on_network = false;
  for (const NicAddress& n : local) on_network = on_network || !network_of(n.ip).empty();
  if (cidrs.empty() || !on_network) return false;
  *result = SendReq(master, const_cast<NetMessage*>(&req), resp_msg_type, cidrs, queue);
  return true;
}

ZarnErr MsgTk::SendReq(std::shared_ptr<Node> node, NetMessage* msg, unsigned resp_msg_type, std::string cidrs,
                       MultiWorkQueue* queue) {
  std::list<std::string> names;
  StringTk::explode(cidrs, ',', &names);
  const std::set<std::string> up = GetLocalUpCidrs();
  ZLOG_DBG(kTopic, "MC send request cidrs={} new_cidr_list.size={}", cidrs, names.size());
  MsgTkEnv& env = MsgTkEnv::Get();
  std::vector<std::pair<std::string, int>> kept;
  if (node && msg != nullptr && queue != nullptr) {
    for (const std::string& name : names) {
      // One work per network: a name given twice is sent once.
      if (std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == name; })) continue;
      if (kept.size() >= kMaxNetworks) break;
      const int id = env.CidrToId(name);
      if (!queue->CanAddWork(id, SpecialWork::kDefaultOpcode)) continue;
      if (up.count(name) != 0)
        kept.emplace_back(name, id);
      else
        ZLOG_DBG(kTopic, "No good local nic for cidr={} and will not send msg to {}", name, node->ToStr());
    }
  }
  if (kept.empty()) {
    ZLOG_DBG(kTopic, "MC send request new_cidr_list is null");
    return ZarnErr_RpcSendFailed;
  }
  auto args = std::make_shared<SpecialWorkArgs>();
  args->node = std::move(node);
  args->msg = msg;
  args->resp_msg_type = resp_msg_type;
  args->pending_send.store(static_cast<uint32_t>(kept.size()));
  args->total = static_cast<uint32_t>(kept.size());
  // All works go in with one add: the second network's worker then starts
  // while the first one runs, not after it gave the CPU back to this thread.
  std::vector<Work*> works;
  works.reserve(kept.size());
  for (const auto& [name, id] : kept) {
    works.push_back(new SpecialWork(
        id,
        [args, cidr = name](char* bufin, uint32_t lenin, char* bufout, uint32_t lenout) {
          ProcessOne(*args, cidr, bufin, lenin, bufout, lenout);
        },
        queue, [args] { Done(*args); }));
  }
  queue->AddDirectWorks(works, static_cast<uint32_t>(-1));
  // Periods of 1 s: the wait ends when every work is done, or at the end of
  // a period once every work has copied the request. A stop of the calling
  // thread ends it early, but only once every work has copied the request.
  const size_t n = kept.size();
  Thread* self = Thread::CurrentThread();
  std::unique_lock<std::mutex> lk(args->done_mutex);
  while (args->done_count < n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool timed_out = false;
    while (args->done_count < n) {
      const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      args->done_cond.wait_until(lk, slice, [&] { return args->done_count >= n; });
      if (args->done_count >= n) break;
      const bool copied = args->pending_send.load(std::memory_order_acquire) == 0;
      if (copied && self != nullptr && self->IsTerminating()) {
        timed_out = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
    }
    if (timed_out && args->pending_send.load(std::memory_order_acquire) == 0) break;
  }
  lk.unlock();
  std::lock_guard<std::mutex> rl(args->result_mutex);
  return args->result;
}

bool MsgTk::SendReqSpecifySock(NetMessage* msg, Socket* sock, char* bufin, unsigned lenin, char* bufout,
                               unsigned lenout) {
  return NodeConnPool::SendReqSpecifySock(*msg, sock, bufin, lenin, bufout, lenout);
}

}  // namespace mc
