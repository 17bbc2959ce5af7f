// The etcd v3 client: one gRPC channel to the cluster's leader (or the best
// member found), rebuilt under `chan_mutex_` when marked broken, and the key,
// lease and watch operations over it. Every operation may be called from any
// thread: calls hold `chan_mutex_` shared while they talk to etcd; Init and
// the marking of a broken channel take it exclusively. Members ending in
// Nolock expect the caller to hold it exclusively; the MultiWork forms and the
// connection functions read only `timeout_sec_` and the token.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "etcd/etcd_status.h"
#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace etcd {

class ClientApp;

class Client {
 public:
  // The endpoints: URIs as given, their targets without scheme, and the
  // member ids learned from member lists (0 while unknown; kept across
  // lists and rebuilds).
  struct ClusterInfo {
    std::vector<std::string> raw_uris;
    std::vector<std::string> uris;
    std::vector<uint64_t> member_ids;
    int32_t leader_idx = -1;

    ClusterInfo() = default;
    explicit ClusterInfo(const std::vector<std::string>& raw);
    // The part after the first "://", or the whole text.
    static std::string StripScheme(const std::string& uri);
  };

  // Etcd's own request limit: a larger value is refused before sending.
  static constexpr size_t kDefaultMaxValueBytes = 1536 * 1024;
  static constexpr int kMaxMessageBytes = 128 * 1024 * 1024;

  // `app` outlives the client. A new client is broken: its first Init (or
  // the first call that may repair it) builds the channel.
  Client(std::vector<std::string> uris, int timeout_sec, int max_retry, ClientApp* app, std::string master_key,
         std::string master_value, size_t max_value_bytes = kDefaultMaxValueBytes);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Makes sure a usable channel exists; false when none could be built.
  // Never from a worker of the application's control queue.
  bool Init();

  // --- connection and leader search ---
  void SequentialConnect(std::shared_ptr<grpc::Channel>& chan, std::string& uri);
  std::shared_ptr<grpc::Channel> Connect(const std::string& uri);
  std::shared_ptr<grpc::Channel> Connect(const std::string& uri, const std::string& device);
  std::shared_ptr<grpc::Channel> DefConnect(const std::string& uri);
  std::shared_ptr<grpc::Channel> BindNicConnect(const std::string& uri, const std::string& device);
  void GetDevices(const std::string& uri, std::set<std::string>& devices);
  EtcdStatus MemberListNolock(etcdserverpb::MemberListResponse& resp);
  EtcdStatus MemberListMultiWork(etcdserverpb::MemberListResponse& resp,
                                 const std::unique_ptr<etcdserverpb::Cluster::Stub>& stub);
  EtcdStatus StatusClusterNolock(etcdserverpb::StatusResponse& resp);
  EtcdStatus StatusClusterMultiWork(etcdserverpb::StatusResponse& resp,
                                    const std::unique_ptr<etcdserverpb::Maintenance::Stub>& stub);
  void SetDeadline(grpc::ClientContext& ctx, bool with_token);

  // --- key operations ---
  EtcdStatus Get(etcdserverpb::RangeResponse& resp, const std::string& key, bool prefix, bool in_main);
  std::pair<EtcdStatus, std::vector<char>> Get(const std::string& key, bool in_main);
  std::pair<EtcdStatus, std::map<std::string, std::vector<char>>> List(const std::string& prefix, bool in_main);
  // Compared on the master key; always waits for somebody else's repair.
  EtcdStatus Set(const std::string& key, const std::string& value, long lease);
  EtcdStatus SimpleSet(const std::string& key, const std::string& value, long lease, bool in_main);
  EtcdStatus Add(const std::string& key, const std::string& value, long lease, bool in_main);
  EtcdStatus Remove(const std::string& key, bool prefix, bool in_main);
  EtcdStatus SimpleRemove(const std::string& key, bool prefix, bool in_main);
  EtcdStatus LeaseKeepAlive(long id);
  EtcdStatus LeaseGrant(int ttl, long id);
  // Prints the events to standard output until the stream ends. `cancel`,
  // when given, receives the context so that another thread can end it.
  void Watch(const std::string& key, int start_revision, bool prefix,
             const std::function<void(grpc::ClientContext*)>& cancel = {});
  EtcdStatus DoWithRetry(const std::function<grpc::Status()>& call, int line, const std::string& key,
                         bool in_main);

  // The range end that makes `key` a prefix: trailing 0xFF bytes dropped, the
  // last remaining byte plus one; only 0xFF bytes give the one byte 0.
  static std::string PrefixRangeEnd(const std::string& key);
  // gRPC codes the retry wrapper tries again; -2 too.
  static bool IsRetryable(int code);
  // An etcd "request is too large" or a gRPC RESOURCE_EXHAUSTED: the same
  // request can never pass.
  static bool IsTooLarge(const grpc::Status& st);

  // Maintenance Status over the channel in use: the tool's answer to which
  // member the channel reaches and whom it takes for leader.
  EtcdStatus StatusCluster(etcdserverpb::StatusResponse& resp);

  // --- state, for the owner and the tests ---
  bool chan_broken() const { return chan_broken_.load(); }
  void set_chan_broken() { chan_broken_.store(true); }
  std::string cur_uri();
  ClusterInfo cluster();
  int timeout_sec() const { return timeout_sec_; }
  int max_retry() const { return max_retry_; }
  ClientApp* app() const { return app_; }
  std::string token();

 private:
  friend class CreateChannelWork;

  EtcdStatus ValueFits(const std::string& key, const std::string& value) const;
  EtcdStatus Txn(etcdserverpb::TxnRequest& req, etcdserverpb::TxnResponse& resp, int line, const std::string& key,
                 bool in_main);
  bool ParallelConnect(std::shared_ptr<grpc::Channel>& chan, std::string& uri);
  void Authenticate(const std::shared_ptr<grpc::Channel>& chan);
  bool LocalIsMaster();

  const int timeout_sec_;
  const int max_retry_;
  ClientApp* const app_;
  ClusterInfo cluster_;
  std::string cur_uri_;
  std::shared_mutex chan_mutex_;
  std::atomic<bool> chan_broken_{true};
  std::unique_ptr<etcdserverpb::KV::Stub> kv_stub_;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch_stub_;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease_stub_;
  std::unique_ptr<etcdserverpb::Maintenance::Stub> maintenance_stub_;
  std::unique_ptr<etcdserverpb::Cluster::Stub> cluster_stub_;
  const std::string master_key_;
  const std::string master_value_;
  const size_t max_value_bytes_;
  // Read by the connection functions on the search's workers while Init
  // holds chan_mutex_: guarded on its own.
  std::mutex token_mutex_;
  std::string token_;
};

}  // namespace etcd
