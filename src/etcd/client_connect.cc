// The channel to one endpoint: device choice, creation with its readiness
// wait, the checked forms, and the member list and status calls. These only
// read the client (timeout_sec_, the token), so the parallel search runs them
// on several threads while Init holds chan_mutex_.
#include <fmt/format.h>

#include "common/logger.h"
#include "etcd/client.h"
#include "etcd/client_app.h"
#include "etcd/socket_mutator.h"

namespace etcd {
namespace {

std::shared_ptr<grpc::Channel> WaitReady(std::shared_ptr<grpc::Channel> chan, int timeout_sec) {
  grpc_connectivity_state state = chan->GetState(true);
  for (int i = 0; i < timeout_sec; i++) {
    chan->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::seconds(1));
    state = chan->GetState(false);
    if (state == GRPC_CHANNEL_READY) return chan;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) break;
  }
  return {};
}

grpc::ChannelArguments BaseArgs() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(Client::kMaxMessageBytes);
  args.SetMaxSendMessageSize(Client::kMaxMessageBytes);
  return args;
}

}  // namespace

void Client::SetDeadline(grpc::ClientContext& ctx, bool with_token) {
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout_sec_));
  if (!with_token) return;
  std::lock_guard<std::mutex> lk(token_mutex_);
  if (!token_.empty()) ctx.AddMetadata("token", token_);
}

std::shared_ptr<grpc::Channel> Client::DefConnect(const std::string& uri) {
  ZLOG_INFO(LogTopic::General, "Try to connect {}", uri);
  grpc::ChannelArguments args = BaseArgs();
  auto chan = WaitReady(grpc::CreateCustomChannel(uri, grpc::InsecureChannelCredentials(), args), timeout_sec_);
  if (!chan) ZLOG_INFO(LogTopic::General, "Failed to connect {}", uri);
  return chan;
}

std::shared_ptr<grpc::Channel> Client::BindNicConnect(const std::string& uri, const std::string& device) {
  ZLOG_INFO(LogTopic::General, "Try to connect {} by device {}", uri, device);
  grpc::ChannelArguments args = BaseArgs();
  args.SetSocketMutator(NewDeviceMutator(device));
  return WaitReady(grpc::CreateCustomChannel(uri, grpc::InsecureChannelCredentials(), args), timeout_sec_);
}

void Client::GetDevices(const std::string& uri, std::set<std::string>& devices) {
  if (app_ == nullptr) return;
  std::string host = uri.substr(0, uri.find(':'));
  for (const NicAddress& nic : app_->local_nic_list()) {
    if (nic.state != 0 || nic.ip.type != IpAddrType_V4) continue;
    const uint8_t* b = nic.ip.addr;
    std::string addr = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    if (app_->CountMatchingBits(host, addr) >= nic.prefix_len) devices.insert(nic.name);
  }
}

std::shared_ptr<grpc::Channel> Client::Connect(const std::string& uri, const std::string& device) {
  auto chan = BindNicConnect(uri, device);
  if (!chan) return chan;
  std::unique_ptr<etcdserverpb::Maintenance::Stub> stub = etcdserverpb::Maintenance::NewStub(chan);
  etcdserverpb::StatusResponse resp;
  EtcdStatus st = StatusClusterMultiWork(resp, stub);
  if (!st.ok()) {
    ZLOG_WARN(LogTopic::General, "Failed to check etcd endpoint health and reset channel status err={} uri={}",
              st.ToStr(), uri);
    return {};
  }
  return chan;
}

std::shared_ptr<grpc::Channel> Client::Connect(const std::string& uri) {
  std::set<std::string> devices;
  GetDevices(uri, devices);
  if (devices.empty()) return DefConnect(uri);
  for (const auto& dev : devices) {
    auto chan = Connect(uri, dev);
    if (chan) return chan;
  }
  return {};
}

EtcdStatus Client::MemberListNolock(etcdserverpb::MemberListResponse& resp) {
  return MemberListMultiWork(resp, cluster_stub_);
}

EtcdStatus Client::MemberListMultiWork(etcdserverpb::MemberListResponse& resp,
                                       const std::unique_ptr<etcdserverpb::Cluster::Stub>& stub) {
  etcdserverpb::MemberListRequest req;
  grpc::ClientContext ctx;
  SetDeadline(ctx, true);
  grpc::Status st = stub->MemberList(&ctx, req, &resp);
  return {st.error_code(), st.error_message()};
}

EtcdStatus Client::StatusClusterNolock(etcdserverpb::StatusResponse& resp) {
  return StatusClusterMultiWork(resp, maintenance_stub_);
}

EtcdStatus Client::StatusCluster(etcdserverpb::StatusResponse& resp) {
  std::shared_lock lk(chan_mutex_);
  if (chan_broken_.load() || !maintenance_stub_) return {EtcdStatus::kNetErr, EtcdStatus::kMsgChanProblem};
  return StatusClusterMultiWork(resp, maintenance_stub_);
}

EtcdStatus Client::StatusClusterMultiWork(etcdserverpb::StatusResponse& resp,
                                          const std::unique_ptr<etcdserverpb::Maintenance::Stub>& stub) {
  etcdserverpb::StatusRequest req;
  grpc::ClientContext ctx;
  SetDeadline(ctx, true);
  grpc::Status st = stub->Status(&ctx, req, &resp);
  return {st.error_code(), st.error_message()};
}

}  // namespace etcd
