#include "cluster/sync/switch_master_bindings.h"

#include <list>
#include <utility>

#include "cluster/sync/capacity_report.h"
#include "cluster/sync/core_sync.h"
#include "cluster/sync/osd_state_bindings.h"
#include "net/message/request_msgs.h"
#include "net/server/abstract_udp_server.h"
#include "nodes/node.h"
#include "nodes/node_datagram_peer.h"
#include "nodes/switch_oss_master_job.h"
#include "storage/osd/osd_store.h"

std::unique_ptr<SwitchOssMasterJob> MakeSwitchMasterJob(OsdStore* store) {
  std::list<uint16_t> ids;
  if (store != nullptr) {
    for (uint16_t osd : store->LocalOsdIDs()) ids.push_back(osd);
  }
  return std::make_unique<SwitchOssMasterJob>(ids, NODETYPE_Oss);
}

void AddLiveSwitchMasterHooks(OsdStoreHooks& h, std::function<OsdStoreSources()> sources,
                              const std::unique_ptr<SwitchOssMasterJob>* job) {
  h.confirm_switch_masters = [sources = std::move(sources), job](const std::list<uint16_t>& masters, bool ec) {
    std::list<uint16_t> osds = masters;
    const OsdStoreSources src = sources();
    OsdStore* store = src.store;
    CoreSync::CheckAndClearSwitchInProgress(
        src.mgr, job != nullptr ? job->get() : nullptr,
        [store](uint16_t osd, bool is_ec) {
          if (store != nullptr) (void)store->TrySetSwitchInProgress(osd, is_ec, false);  // logged
        },
        osds, ec);
  };
}

std::unique_ptr<CapacityReport> MakeLiveCapacityReport(OsdStore* store,
                                                       std::function<std::shared_ptr<Node>()> master_mgr,
                                                       AbstractUDPServer* udp) {
  CapacityReport::Env env;
  env.osd_infos = [store] { return store != nullptr ? store->OsdInfoList() : std::list<OsdInfo>(); };
  env.send_pools_refresh = [master_mgr = std::move(master_mgr), udp] {
    std::shared_ptr<Node> mgr = master_mgr();
    if (!mgr) return MgrCall::NoMgr;
    if (udp == nullptr) return MgrCall::Failed;
    RefreshCapacityPoolsMsg msg;
    return udp->SendToNodeWithAck(std::make_shared<NodeDatagramPeer>(mgr), &msg, false, 1000, 4)
               ? MgrCall::Ok
               : MgrCall::Failed;
  };
  return std::make_unique<CapacityReport>(std::move(env));
}
