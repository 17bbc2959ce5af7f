#include "support/daemon/daemon_suite.h"

#include <chrono>
#include <utility>

#include "support/process/daemon_instance.h"

using namespace std::chrono_literals;

DaemonCluster* DaemonSuite::cluster_ = nullptr;
bool DaemonSuite::ok_ = false;
std::string DaemonSuite::why_;

DaemonOptions NodeOptions(const std::string& name, uint32_t id, std::vector<uint16_t> osds) {
  DaemonOptions o;
  o.node_name = name;
  o.node_id = id;
  o.nr_osds = static_cast<int>(osds.size());
  o.osd_ids = std::move(osds);
  o.args = {"interval_update_osd_states=2"};
  return o;
}

DaemonOptions ResyncNodeOptions(const std::string& name, uint32_t id, std::vector<uint16_t> osds) {
  DaemonOptions o = NodeOptions(name, id, std::move(osds));
  o.args.insert(o.args.end(), {"resync_safety_threshold_min=0", "enable_resync_qos=false",
                               "nr_threads_treewalk=2", "nr_threads_resync=4"});
  return o;
}

void DaemonSuite::TearDownTestSuite() {
  delete cluster_;
  cluster_ = nullptr;
  ok_ = false;
  why_.clear();
}

DaemonCluster& DaemonSuite::MakeCluster(std::vector<DaemonOptions> nodes) {
  delete cluster_;
  cluster_ = new DaemonCluster(std::move(nodes));
  return *cluster_;
}

void DaemonSuite::StartOne(const std::vector<std::string>& scenario) {
  ok_ = cluster_->StartStandIn(scenario) && daemon().StartReady(60s);
  why_ = ok_ ? "" : cluster_->why() + daemon().why() + cluster_->Tails();
}

void DaemonSuite::StartPair(const std::vector<std::string>& scenario) {
  ok_ = cluster_->StartCleanPair(scenario);
  why_ = ok_ ? "" : cluster_->why();
}

void DaemonSuite::StartPair(std::vector<DaemonOptions> nodes, const std::vector<std::string>& scenario) {
  MakeCluster(std::move(nodes));
  StartPair(scenario);
}

namespace {

std::vector<std::string> MirrorScenario(const std::vector<std::string>& extra) {
  std::vector<std::string> s = {"peer_oss_id=0", "osd_states=1:0:0,2:0:0", "mirror_groups=1:1:2"};
  s.insert(s.end(), extra.begin(), extra.end());
  return s;
}

}  // namespace

void MirrorPairSuite::StartMirrorPair(DaemonOptions master, DaemonOptions slave,
                                      const std::vector<std::string>& extra) {
  StartPair({std::move(master), std::move(slave)}, MirrorScenario(extra));
}

void MirrorPairSuite::StartMadeMirrorPair(const std::vector<std::string>& extra) {
  StartPair(MirrorScenario(extra));
}

bool MirrorPairSuite::WaitForSlaveState(size_t mark, const std::string& state) {
  return WaitFor(
      [&] {
        std::string log = master().Log().substr(mark);
        for (size_t at = log.find("oss:2 from="); at != std::string::npos; at = log.find("oss:2 from=", at + 1)) {
          size_t eol = log.find('\n', at);
          if (log.substr(at, eol - at).find("to=" + state) != std::string::npos) return true;
        }
        return false;
      },
      20s);
}

bool MirrorPairSuite::SetSlaveState(const std::string& row, const std::string& state) {
  size_t mark = master().LogMark();
  if (!cluster_->Control("osd_state=2:" + row)) return false;
  return WaitForSlaveState(mark, state);
}
