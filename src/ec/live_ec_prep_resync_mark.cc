#include "ec/live_ec_prep_resync_mark.h"

#include "cluster/maps/ec_group.h"
#include "cluster/maps/ec_mapper.h"
#include "storage/osd/osd_store.h"

ECPrepStatusStore::ResyncMark MakeLiveECPrepResyncMark(OsdStore* store, const ECMapper* ec_map) {
  return [store, ec_map](uint16_t osd) {
    if (store == nullptr) return false;
    ECGroup group;
    const uint16_t group_id = ec_map != nullptr ? ec_map->GetECGroupID(osd, nullptr) : 0;
    if (group_id != 0 && ec_map->GetGroup(group_id, &group) && group.master != osd &&
        store->GetOsdData(group.master))
      return store->SetECNeedsResync(group.master, osd);
    if (!store->GetOsdData(osd)) return false;
    store->MarkDirtyAndForceDownloads(osd);
    return true;
  };
}
