// The parallel leader search: three connectors run as works on the
// application's control queue, each over its share of the endpoints, and
// offer their channels to one shared result that keeps the best one (the
// leader's, else one from a connector that knew the leader, else the first).
// Init builds the result and the counter, queues the works and waits for
// the counter while holding the client's chan_mutex; the works read only the
// client's connection functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "common/synchronized_counter.h"
#include "common/work.h"
#include "etcd/client.h"

namespace etcd {

class SynchronizedCreateChan {
 public:
  explicit SynchronizedCreateChan(const std::vector<std::string>& raw_uris) : cluster(raw_uris) {}

  // Takes the channel when none is held, when it is the first leader channel,
  // or once when its connector knew the leader and neither flag is set yet.
  void set_chan_ptr(std::shared_ptr<grpc::Channel>& c, bool is_leader, std::string u, bool found);

  std::shared_mutex mutex;  // guards chan, uri and leader_uris
  std::shared_ptr<grpc::Channel> chan;
  Client::ClusterInfo cluster;
  std::set<std::string> leader_uris;
  std::atomic<bool> chan_is_leader{false};
  std::atomic<bool> found_leader{false};
  std::string uri;
  const uint64_t nworks = 3;
};

class CreateChannelWork : public Work {
 public:
  CreateChannelWork(uint64_t idx, Client* client, std::shared_ptr<SynchronizedCreateChan> sync_chan,
                    std::shared_ptr<SynchronizedCounter> counter)
      : idx_(idx), client_(client), sync_chan_(std::move(sync_chan)), counter_(std::move(counter)) {}

  void Process(char*, uint32_t, char*, uint32_t) override;
  // One connector; also called directly by the tests.
  void Connect();

  // The endpoints of connector `idx` among `uris`, in text order.
  static std::set<std::string> Share(const std::vector<std::string>& uris, uint64_t idx, uint64_t nworks);

 private:
  std::set<std::string> LeaderUris();

  const uint64_t idx_;
  Client* const client_;
  std::shared_ptr<SynchronizedCreateChan> sync_chan_;
  std::shared_ptr<SynchronizedCounter> counter_;
};

}  // namespace etcd
