#include "etcd/client.h"

#include <chrono>

#include "common/logger.h"
#include "common/multi_work_queue.h"
#include "etcd/client_app.h"
#include "etcd/create_channel_work.h"

namespace etcd {
namespace {

// Stands in for the password and the token in every log line.
constexpr const char* kSecretMask = "******";

}  // namespace

Client::ClusterInfo::ClusterInfo(const std::vector<std::string>& raw) : raw_uris(raw) {
  for (const auto& r : raw) {
    uris.push_back(StripScheme(r));
    member_ids.push_back(0);
  }
}

std::string Client::ClusterInfo::StripScheme(const std::string& uri) {
  auto pos = uri.find("://");
  return pos == std::string::npos ? uri : uri.substr(pos + 3);
}

Client::Client(std::vector<std::string> uris, int timeout_sec, int max_retry, ClientApp* app,
               std::string master_key, std::string master_value, size_t max_value_bytes)
    : timeout_sec_(timeout_sec),
      max_retry_(max_retry),
      app_(app),
      cluster_(uris),
      master_key_(std::move(master_key)),
      master_value_(std::move(master_value)),
      max_value_bytes_(max_value_bytes) {}

Client::~Client() = default;

std::string Client::cur_uri() {
  std::shared_lock lk(chan_mutex_);
  return cur_uri_;
}

Client::ClusterInfo Client::cluster() {
  std::shared_lock lk(chan_mutex_);
  return cluster_;
}

std::string Client::token() {
  std::lock_guard<std::mutex> lk(token_mutex_);
  return token_;
}

bool Client::LocalIsMaster() { return app_ != nullptr && app_->LocalNodeIsMaster(); }

bool Client::Init() {
  std::unique_lock lk(chan_mutex_);
  if (!chan_broken_.load()) return true;

  std::shared_ptr<grpc::Channel> chan;
  std::string uri;
  if (app_ != nullptr && app_->GetControlQueue() != nullptr && app_->app_start()) {
    if (!ParallelConnect(chan, uri)) {
      chan_broken_.store(true);
      return false;
    }
  } else {
    SequentialConnect(chan, uri);
  }
  if (!chan) {
    chan_broken_.store(true);
    return false;
  }

  kv_stub_.reset();
  watch_stub_.reset();
  lease_stub_.reset();
  maintenance_stub_.reset();
  cluster_stub_.reset();

  Authenticate(chan);

  kv_stub_ = etcdserverpb::KV::NewStub(chan);
  watch_stub_ = etcdserverpb::Watch::NewStub(chan);
  lease_stub_ = etcdserverpb::Lease::NewStub(chan);
  maintenance_stub_ = etcdserverpb::Maintenance::NewStub(chan);
  cluster_stub_ = etcdserverpb::Cluster::NewStub(chan);
  ZLOG_INFO(LogTopic::General, "Created channel to {}", uri);
  cur_uri_ = uri;
  chan_broken_.store(false);
  return true;
}

void Client::Authenticate(const std::shared_ptr<grpc::Channel>& chan) {
  std::string user = app_ != nullptr ? app_->etcd_user_name() : std::string();
  if (user.empty()) return;
  grpc::ClientContext ctx;
  SetDeadline(ctx, false);
  auto auth = etcdserverpb::Auth::NewStub(chan);
  etcdserverpb::AuthenticateRequest req;
  req.set_name(user);
  req.set_password(app_->etcd_user_password());
  etcdserverpb::AuthenticateResponse resp;
  grpc::Status st = auth->Authenticate(&ctx, req, &resp);
  // The request held the password: clear it before the memory goes back.
  req.mutable_password()->assign(req.password().size(), '\0');
  if (st.ok()) {
    ZLOG_INFO(LogTopic::General, "Auth {}:{} token_or_err='{}'", user, kSecretMask, kSecretMask);
    std::lock_guard<std::mutex> tl(token_mutex_);
    token_ = resp.token();
  } else {
    ZLOG_WARN(LogTopic::General, "Auth {}:{} token_or_err='{}'", user, kSecretMask, st.error_message());
  }
}

void Client::SequentialConnect(std::shared_ptr<grpc::Channel>& chan, std::string& uri) {
  bool members_known = false;
  for (size_t i = 0; i < cluster_.uris.size(); i++) {
    const std::string& ep = cluster_.uris[i];
    auto c = Connect(ep);
    if (!c) continue;

    if (!members_known) {
      cluster_stub_ = etcdserverpb::Cluster::NewStub(c);
      etcdserverpb::MemberListResponse ml;
      EtcdStatus st = MemberListNolock(ml);
      cluster_stub_.reset();
      if (!st.ok()) {
        ZLOG_WARN(LogTopic::General, "etcd member={} list err={}", ep, st.ToStr());
        continue;
      }
      for (const auto& m : ml.members()) {
        for (const auto& url : m.clienturls()) {
          for (size_t j = 0; j < cluster_.raw_uris.size(); j++) {
            ZLOG_DBG(LogTopic::General, "Refresh members etcd_uri={} id={} raw_uri={} idx={}", url, m.id(),
                     cluster_.raw_uris[j], j);
            if (url == cluster_.raw_uris[j]) {
              cluster_.member_ids[j] = m.id();
              ZLOG_INFO(LogTopic::General, "Set etcd url={} id={}", url, m.id());
              break;
            }
          }
        }
      }
    }

    maintenance_stub_ = etcdserverpb::Maintenance::NewStub(c);
    etcdserverpb::StatusResponse sr;
    EtcdStatus st = StatusClusterNolock(sr);
    maintenance_stub_.reset();
    if (!st.ok()) {
      ZLOG_WARN(LogTopic::General, "etcd member={} status err={}", ep, st.ToStr());
      members_known = true;
      continue;
    }

    uint64_t leader = sr.leader();
    ZLOG_INFO(LogTopic::General, "Got etcd leader id={}", leader);
    // Leader 0 means none elected, and an id still 0 is not known: neither
    // ever names an endpoint.
    if (leader != 0) {
      for (size_t j = 0; j < cluster_.member_ids.size(); j++) {
        if (cluster_.member_ids[j] != leader) continue;
        ZLOG_INFO(LogTopic::General, "Found leader {}", cluster_.uris[j]);
        std::shared_ptr<grpc::Channel> result;
        if (j == i) {
          result = c;
        } else {
          result = Connect(cluster_.uris[j]);
          if (result) {
            ZLOG_INFO(LogTopic::General, "Success to connect etcd by uri={}", cluster_.uris[j]);
          } else {
            ZLOG_INFO(LogTopic::General, "Failed to connect etcd by uri={} skip it", cluster_.uris[j]);
            continue;
          }
        }
        cluster_.leader_idx = static_cast<int32_t>(j);
        chan = result;
        uri = cluster_.uris[j];
        return;
      }
    }
    members_known = true;
  }
  ZLOG_WARN(LogTopic::Etcd, "Failed to found leader and set chan has problem");
  chan_broken_.store(true);
}

bool Client::ParallelConnect(std::shared_ptr<grpc::Channel>& chan, std::string& uri) {
  auto sync = std::make_shared<SynchronizedCreateChan>(cluster_.raw_uris);
  auto counter = std::make_shared<SynchronizedCounter>();
  MultiWorkQueue* q = app_->GetControlQueue();
  for (uint64_t idx = 0; idx < sync->nworks; idx++)
    q->AddDirectWork(new CreateChannelWork(idx, this, sync, counter), 0xFFFFFFFF);
  counter->WaitForCount(static_cast<uint32_t>(sync->nworks));
  std::shared_lock sl(sync->mutex);
  if (!sync->found_leader.load()) {
    ZLOG_WARN(LogTopic::General, "Failed to found leader in member={} and set chan has problem", sync->uri);
    return false;
  }
  chan = sync->chan;
  uri = sync->uri;
  return true;
}

}  // namespace etcd
