#include "cluster/sync/mgr_notice_bindings.h"

#include <list>

#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/pool_store.h"
#include "cluster/sync/block_links.h"
#include "cluster/sync/mgr_gate.h"
#include "quota/set_exceeded_quota_msg_ex.h"
#include "storage/osd/osd_store.h"

void BindMgrNotices(const MgrNoticeParts& parts, SetExceededQuotaEnv* quota, BlockIOOpEnv* block) {
  if (parts.store != nullptr) {
    std::list<uint16_t> local;
    parts.store->getAllOsdIDs(&local);
    for (uint16_t osd : local) parts.quota_stores->add(osd, true);
  }
  if (parts.osds != nullptr) parts.osds->AttachQuotaStores(parts.quota_stores);
  MgrGate* gate = parts.gate;
  auto from_mgr = [gate](const NetMessage::RespCtx& ctx) { return gate != nullptr && gate->IsFromMgr(ctx); };
  PoolStore* pools = parts.pools;
  OsdStore* store = parts.store;
  quota->stores = parts.quota_stores;
  quota->get_pool = [pools](uint16_t id) { return pools->GetPool(id); };
  quota->local_osds = [store] {
    std::list<uint16_t> local;
    if (store != nullptr) store->getAllOsdIDs(&local);
    return local;
  };
  quota->from_mgr = from_mgr;
  block->links = parts.links;
  block->from_mgr = from_mgr;
}
