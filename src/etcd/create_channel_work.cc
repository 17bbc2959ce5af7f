#include "etcd/create_channel_work.h"

#include <mutex>

#include "common/logger.h"
#include "common/string_tk.h"

namespace etcd {

void SynchronizedCreateChan::set_chan_ptr(std::shared_ptr<grpc::Channel>& c, bool is_leader, std::string u,
                                          bool found) {
  std::unique_lock lk(mutex);
  bool take =
      !chan || (!chan_is_leader.load() && is_leader) || (!chan_is_leader.load() && !found_leader.load() && found);
  if (!take) return;
  chan = c;
  chan_is_leader.store(is_leader);
  if (found) found_leader.store(true);
  uri = std::move(u);
  ZLOG_DBG(LogTopic::Etcd, "set chan leader={} uri={} found_leader={}", is_leader, uri, found);
}

std::set<std::string> CreateChannelWork::Share(const std::vector<std::string>& uris, uint64_t idx,
                                               uint64_t nworks) {
  std::set<std::string> out;
  for (size_t i = 0; i < uris.size(); i++)
    if (i % nworks == idx) out.insert(uris[i]);
  return out;
}

std::set<std::string> CreateChannelWork::LeaderUris() {
  std::shared_lock lk(sync_chan_->mutex);
  return sync_chan_->leader_uris;
}

void CreateChannelWork::Process(char*, uint32_t, char*, uint32_t) {
  // Counted however the connector ends, or Init would wait for ever.
  struct CountOnExit {
    SynchronizedCounter* c;
    ~CountOnExit() { c->IncCount(); }
  } count_on_exit{counter_.get()};
  Connect();
}

void CreateChannelWork::Connect() {
  SynchronizedCreateChan& sync = *sync_chan_;
  std::map<uint64_t, std::set<std::string>> members;
  bool members_known = false;
  std::set<std::string> leader_uris;

  for (const std::string& ep : Share(sync.cluster.uris, idx_, sync.nworks)) {
    leader_uris = LeaderUris();
    if (!leader_uris.empty()) break;

    std::shared_ptr<grpc::Channel> chan;
    std::set<std::string> devices;
    client_->GetDevices(ep, devices);
    if (devices.empty()) {
      chan = client_->DefConnect(ep);
    } else {
      for (const auto& dev : devices) {
        chan = client_->Connect(ep, dev);
        if (chan) break;
        leader_uris = LeaderUris();
        if (!leader_uris.empty()) break;
      }
      if (!chan && !leader_uris.empty()) break;
    }
    if (!chan) continue;

    {
      std::unique_lock lk(sync.mutex);
      if (!sync.chan) {
        sync.chan = chan;
        sync.chan_is_leader.store(false);
        sync.uri = ep;
        ZLOG_DBG(LogTopic::Etcd, "set chan leader={} uri={} found_leader={}", false, ep, false);
      }
    }

    if (!members_known) {
      auto stub = etcdserverpb::Cluster::NewStub(chan);
      etcdserverpb::MemberListResponse ml;
      EtcdStatus st = client_->MemberListMultiWork(ml, stub);
      if (!st.ok()) {
        ZLOG_WARN(LogTopic::Etcd, "etcd member={} list err={}", ep, st.ToStr());
        continue;
      }
      for (const auto& m : ml.members()) {
        // An id 0 is no member: it must never match a "no leader" status.
        if (m.id() == 0) continue;
        for (const auto& url : m.clienturls()) {
          for (const auto& raw : sync.cluster.raw_uris) {
            if (url != raw) continue;
            std::string target = StringTk::UrlToIp(url);
            if (!target.empty()) members[m.id()].insert(target);
          }
        }
      }
    }

    auto mstub = etcdserverpb::Maintenance::NewStub(chan);
    etcdserverpb::StatusResponse sr;
    EtcdStatus st = client_->StatusClusterMultiWork(sr, mstub);
    if (!st.ok()) {
      ZLOG_WARN(LogTopic::Etcd, "etcd member={} status err={}", ep, st.ToStr());
      members_known = true;
      continue;
    }
    uint64_t leader = sr.leader();
    ZLOG_INFO(LogTopic::Etcd, "Got etcd leader id={}", leader);
    auto it = leader == 0 ? members.end() : members.find(leader);
    if (it == members.end()) {
      ZLOG_INFO(LogTopic::Etcd, "Failed to found leader etcd member={} and try next member", ep);
      members_known = true;
      continue;
    }
    {
      std::unique_lock lk(sync.mutex);
      if (sync.leader_uris.empty()) sync.leader_uris = it->second;
      leader_uris = sync.leader_uris;
    }
    if (it->second.count(ep) != 0) {
      ZLOG_INFO(LogTopic::Etcd, "Found leader {}", ep);
      sync.set_chan_ptr(chan, true, ep, true);
      return;
    }
    sync.set_chan_ptr(chan, false, ep, true);
    members_known = true;
  }

  uint64_t n = 0;
  for (const auto& entry : leader_uris) {
    if (n++ % sync.nworks != idx_) continue;
    if (sync.chan_is_leader.load()) break;
    auto chan = client_->Connect(entry);
    if (!chan) continue;
    ZLOG_INFO(LogTopic::Etcd, "Found leader {}", entry);
    sync.set_chan_ptr(chan, true, entry, true);
  }
}

}  // namespace etcd
