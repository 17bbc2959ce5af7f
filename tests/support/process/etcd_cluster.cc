#include "support/process/etcd_cluster.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

constexpr const char* kEtcd = "/usr/bin/etcd";
constexpr const char* kEtcdctl = "/usr/bin/etcdctl";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string EtcdCluster::SkipReason() {
  if (access(kEtcd, X_OK) != 0) return std::string("no ") + kEtcd + " (Debian package etcd-server)";
  if (access(kEtcdctl, X_OK) != 0) return std::string("no ") + kEtcdctl + " (Debian package etcd-client)";
  return {};
}

EtcdCluster::EtcdCluster(const std::string& dir, int members) : dir_(dir) {
  token_ = "zarn-test-" + std::to_string(getpid()) + "-" + std::to_string(FreePort());
  for (int i = 0; i < members; i++) {
    Member m;
    m.name = "m" + std::to_string(i);
    // FreePort hands out distinct ports from 10000 up: never etcd's own.
    m.client_port = FreePort();
    m.peer_port = FreePort();
    m.data_dir = dir_ + "/" + m.name + ".etcd";
    members_.push_back(std::move(m));
  }
}

EtcdCluster::~EtcdCluster() {
  for (int i = 0; i < size(); i++) Kill(i);
}

std::string EtcdCluster::ClientUrl(int i) const {
  return "http://127.0.0.1:" + std::to_string(members_[i].client_port);
}

std::string EtcdCluster::ClientUrls() const {
  std::string out;
  for (int i = 0; i < size(); i++) out += (i ? "," : "") + ClientUrl(i);
  return out;
}

bool EtcdCluster::Start(int i, bool wait, std::chrono::milliseconds timeout) {
  Member& m = members_[i];
  if (m.proc && m.proc->Running()) return !wait || WaitHealthy(i, timeout);
  std::string initial;
  for (int j = 0; j < size(); j++)
    initial += (j ? "," : "") + members_[j].name + "=http://127.0.0.1:" + std::to_string(members_[j].peer_port);
  std::string peer = "http://127.0.0.1:" + std::to_string(m.peer_port);
  std::vector<std::string> args = {"--name",
                                   m.name,
                                   "--data-dir",
                                   m.data_dir,
                                   "--listen-client-urls",
                                   ClientUrl(i),
                                   "--advertise-client-urls",
                                   ClientUrl(i),
                                   "--listen-peer-urls",
                                   peer,
                                   "--initial-advertise-peer-urls",
                                   peer,
                                   "--initial-cluster",
                                   initial,
                                   "--initial-cluster-state",
                                   "new",
                                   "--initial-cluster-token",
                                   token_,
                                   "--logger",
                                   "zap",
                                   "--log-outputs",
                                   "stderr"};
  // One output file per start, so that a restart keeps the earlier run's.
  m.log = dir_ + "/" + m.name + ".log." + std::to_string(++m.starts);
  m.proc = std::make_unique<Child>(kEtcd, args, std::vector<std::string>{}, m.log);
  if (m.proc->pid() <= 0) return false;
  return !wait || WaitHealthy(i, timeout);
}

bool EtcdCluster::StartAll(std::chrono::milliseconds timeout) {
  // Only a cluster that never ran moves to new ports: its members have no
  // data that names the old ones.
  bool fresh = true;
  for (const Member& m : members_) fresh = fresh && m.starts == 0;
  auto attempt = [&] {
    for (int i = 0; i < size(); i++)
      if (!Start(i, false)) return StartOutcome::kFailed;
    bool healthy = true;
    for (int i = 0; i < size() && healthy; i++) healthy = WaitHealthy(i, timeout);
    if (healthy) return StartOutcome::kUp;
    for (const Member& m : members_)
      if (fresh && !(m.proc && m.proc->Running()) && TellsPortTaken(ReadAll(m.log)))
        return StartOutcome::kPortTaken;
    return StartOutcome::kFailed;
  };
  auto repick = [&] {
    std::string moved;
    for (int i = 0; i < size(); i++) {
      Kill(i);
      Member& m = members_[i];
      std::filesystem::remove_all(m.data_dir);
      moved += (i ? ", " : "") + std::to_string(m.client_port) + "/" + std::to_string(m.peer_port);
      m.client_port = FreePort();
      m.peer_port = FreePort();
      moved += " -> " + std::to_string(m.client_port) + "/" + std::to_string(m.peer_port);
    }
    return "ports " + moved;
  };
  return StartRetryingPorts("etcd in " + dir_, attempt, repick) == StartOutcome::kUp;
}

void EtcdCluster::Kill(int i) {
  Member& m = members_[i];
  if (!m.proc) return;
  m.proc->Signal(SIGKILL);
  m.proc->Wait(std::chrono::seconds(10));
  m.proc.reset();
}

bool EtcdCluster::Running(int i) { return members_[i].proc && members_[i].proc->Running(); }

bool EtcdCluster::WaitHealthy(int i, std::chrono::milliseconds timeout) {
  bool healthy = false;
  // A member that ended is not waited for.
  WaitFor(
      [&] {
        if (!Running(i)) return true;
        std::string out;
        healthy = Etcdctl({"endpoint", "health", "--command-timeout=1s"}, &out, ClientUrl(i)) == 0;
        return healthy;
      },
      timeout);
  return healthy && Running(i);
}

int EtcdCluster::Etcdctl(const std::vector<std::string>& args, std::string* out, const std::string& endpoints,
                         const std::vector<std::string>& env) {
  std::vector<std::string> all = {"--endpoints", endpoints.empty() ? ClientUrls() : endpoints};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<std::string> e = {"ETCDCTL_API=3"};
  e.insert(e.end(), env.begin(), env.end());
  std::string path = dir_ + "/etcdctl." + std::to_string(etcdctl_runs_++) + ".out";
  int rc;
  {
    Child c(kEtcdctl, all, e, path);
    rc = c.Wait(std::chrono::seconds(30));
  }
  if (out != nullptr) *out = ReadAll(path);
  unlink(path.c_str());
  return rc;
}

int EtcdCluster::LeaderIndex() {
  for (int i = 0; i < size(); i++) {
    if (!Running(i)) continue;
    std::string out;
    if (Etcdctl({"endpoint", "status", "-w", "simple"}, &out, ClientUrl(i)) != 0) continue;
    // "URL, ID, VERSION, DB SIZE, IS LEADER, ..."
    std::stringstream ss(out);
    std::string field;
    for (int f = 0; f < 5 && std::getline(ss, field, ','); f++) {
    }
    if (field == " true") return i;
  }
  return -1;
}

int64_t EtcdCluster::ReportedLeader(int i) {
  std::string out;
  if (!Running(i) || Etcdctl({"endpoint", "status", "-w", "json"}, &out, ClientUrl(i)) != 0) return -1;
  std::smatch m;
  // The JSON leaves a leader of 0 out.
  if (!std::regex_search(out, m, std::regex("\"leader\":([0-9]+)")))
    return out.find("\"member_id\"") != std::string::npos ? 0 : -1;
  return static_cast<int64_t>(std::stoull(m[1].str()));
}
