#include "nic/nic_reporter.h"

#include <cstring>

#include "common/logger.h"
#include "common/time.h"
#include "net/message/request_msgs.h"
#include "net/rpc/msg_lib.h"
#include "net/server/node_conn_pool.h"
#include "net/server/node_conn_pool_env.h"
#include "net/server/peer_nic_list.h"
#include "net/server/simple_nic_address.h"
#include "net/server/socket_conn_detector.h"
#include "nic/nic_msgs.h"
#include "nodes/node.h"

namespace {

constexpr LogTopic kTopic = LogTopic::General;

bool Match(const NicAddress& a, const NicAddress& b) {
  if (a.ip.type != b.ip.type || a.nic_type != b.nic_type) return false;
  return std::memcmp(a.ip.addr, b.ip.addr, a.ip.type == IpAddrType_V4 ? 4 : 16) == 0;
}

ZarnErr SendWithRpc(const std::shared_ptr<Node>& master, PublishNicsStatesMsg& msg) {
  ReqRespArgs args;
  args.node = master.get();
  args.node_ref = master;
  args.req = &msg;
  args.resp_op = OpCodes::kPublishNicsStatesResp;
  args.timeout.timeout_ms = 0;
  args.timeout.use_default = true;
  args.flags = 0x18;
  if (!MsgLib::SendReq(&args)) return ZarnErr_RpcSendFailed;
  auto* r = dynamic_cast<PublishNicsStatesRespMsg*>(args.resp_msg);
  return r != nullptr ? static_cast<ZarnErr>(r->value) : ZarnErr_RpcSendFailed;
}

}  // namespace

NicReporter::NicReporter(Env env) : Thread("NicReporter"), env_(std::move(env)) {}

void NicReporter::Run() {
  RegSignalHandler();
  RunLoop();
  ZLOG_DBG(kTopic, "Module stopped");
}

void NicReporter::RunLoop() {
  const int period = env_.node_type == 4 ? std::min(env_.period_ms, 1000) : env_.period_ms;
  while (!WaitForTerminate(std::chrono::milliseconds(period))) Report();
}

void NicReporter::Report() {
  down_nics_.clear();
  NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
  if (!force_report_.load()) {
    bool need = CheckNeedReport(pools.local_nics, reported_nics_);
    if (!need) need = CheckNeedReport(pools.sync_nics, reported_sync_nics_);
    if (!need) return;
  }
  if (SocketConnDetector* det = pools.conn_detector.load())
    for (NicAddress* n : down_nics_) det->ReportLocalNicErr(SimpleNicAddress(*n));
  DoReport();
}

bool NicReporter::CheckNeedReport(const std::shared_ptr<std::list<NicAddress>>& current,
                                  const std::list<NicAddress>& reported) {
  if (!current) return false;
  const int settle = env_.node_type == 4 ? std::min(env_.settle_ms, 3000) : env_.settle_ms;
  const int64_t now = CoarseNowMs();
  auto lasted = [&](const NicAddress& n, uint32_t* state) {
    int64_t stamp = 0;
    *state = NicStateAndTime(n, &stamp);
    // Unsigned, as a time ahead of the clock counts as old.
    return static_cast<uint32_t>(now - stamp) >= static_cast<uint32_t>(settle);
  };
  bool need = false;
  if (reported.empty()) {
    for (NicAddress& n : *current) {
      uint32_t state = 0;
      if (lasted(n, &state) && state != 0) {
        down_nics_.insert(&n);
        need = true;
      }
    }
    return need;
  }
  auto r = reported.begin();
  for (auto c = current->begin(); c != current->end() && r != reported.end(); ++c, ++r) {
    uint32_t state = 0;
    const bool old = lasted(*c, &state);
    if (state == NicStateOf(*r) || !old) continue;
    need = true;
    if (state != 0) down_nics_.insert(&*c);
  }
  return need;
}

void NicReporter::DoReport() {
  std::shared_ptr<Node> master = env_.master ? env_.master() : nullptr;
  if (!master) {
    ZLOG_WARN(kTopic, "Failed to ref master mgr");
    return;
  }
  NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
  PublishNicsStatesMsg msg;
  msg.node_id = env_.node_id;
  msg.node_type = static_cast<int32_t>(env_.node_type);
  if (pools.local_nics) msg.nics = *pools.local_nics;
  if (pools.sync_nics) msg.sync_nics = *pools.sync_nics;
  const ZarnErr r = env_.send ? env_.send(master, msg) : SendWithRpc(master, msg);
  if (r == ZarnErr_RpcSendFailed) {
    ZLOG_WARN(kTopic, "Failed to rpc with mgr to report nic state");
    force_report_.store(true);
    return;
  }
  if (r != ZarnErr_OK) {
    ZLOG_WARN(kTopic, "Failed to report nic state err={}", r);
    force_report_.store(true);
    return;
  }
  std::lock_guard<std::mutex> lk(mutex_);
  reported_nics_ = std::move(msg.nics);
  reported_sync_nics_ = std::move(msg.sync_nics);
  force_report_.store(false);
}

void NicReporter::CheckIfDoForceReport(const std::shared_ptr<Node>& node) {
  if (!node) return;
  CheckIfDoForceReport(node->conn_pool ? node->conn_pool->nic_list() : std::list<NicAddress>(), false);
  if (node->type == NODETYPE_Mds || node->type == NODETYPE_Oss)
    CheckIfDoForceReport(node->sync_pool ? node->sync_pool->nic_list() : std::list<NicAddress>(), true);
}

void NicReporter::CheckIfDoForceReport(const std::list<NicAddress>& remote, bool is_sync) {
  NodeConnPoolEnv& pools = NodeConnPoolEnv::Get();
  std::lock_guard<std::mutex> lk(mutex_);
  const std::list<NicAddress>& reported = is_sync ? reported_sync_nics_ : reported_nics_;
  const std::shared_ptr<std::list<NicAddress>> cur = is_sync ? pools.sync_nics : pools.local_nics;
  const std::list<NicAddress> current = cur ? *cur : std::list<NicAddress>();
  static const char* kRemote =
      "The list of remote NICs is inconsistent with the local NIC and needs to be forcibly updated";
  static const char* kLocal = "The local NIC record has changed";
  if (reported.empty()) return;
  if (remote.size() != reported.size()) {
    ZLOG_WARN(kTopic, "{}", kRemote);
    force_report_.store(true);
    return;
  }
  if (current.size() != reported.size()) {
    ZLOG_WARN(kTopic, "{}", kLocal);
    force_report_.store(true);
    return;
  }
  auto c = current.begin();
  auto m = remote.begin();
  for (auto r = reported.begin(); r != reported.end(); ++r, ++c, ++m) {
    if (!Match(*c, *m)) {
      ZLOG_WARN(kTopic, "{}", kRemote);
      force_report_.store(true);
      return;
    }
    if (!Match(*c, *r)) {
      ZLOG_WARN(kTopic, "{}", kLocal);
      force_report_.store(true);
      return;
    }
    const uint32_t ms = NicStateOf(*m);
    if (ms != NicStateOf(*c) && ms != NicStateOf(*r)) {
      ZLOG_WARN(kTopic, "The status record of the remote NIC is abnormal and needs to be pushed again");
      force_report_.store(true);
      return;
    }
  }
}

std::list<NicAddress> NicReporter::reported_nics() {
  std::lock_guard<std::mutex> lk(mutex_);
  return reported_nics_;
}

std::list<NicAddress> NicReporter::reported_sync_nics() {
  std::lock_guard<std::mutex> lk(mutex_);
  return reported_sync_nics_;
}
