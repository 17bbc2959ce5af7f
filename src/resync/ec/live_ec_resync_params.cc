// The resyncing-parameter handler bound to the live daemon's osd store, EC
// map and oss gate.
#include <memory>

#include "cluster/maps/ec_mapper.h"
#include "cluster/sync/oss_gate.h"
#include "resync/ec/ec_resync_params_msg_ex.h"
#include "storage/osd/osd_store.h"

std::shared_ptr<ECResyncParamsEnv> MakeLiveECResyncParamsEnv(OsdStore& store, ECMapper& ec,
                                                             const OssGate* oss_gate) {
  OsdStore* s = &store;
  ECMapper* map = &ec;
  auto env = std::make_shared<ECResyncParamsEnv>();
  env->store = s;
  env->from_master_node = [oss_gate](const NetMessage::RespCtx& ctx, uint16_t master) {
    return oss_gate != nullptr && oss_gate->IsFromNodeOfOsd(ctx, master);
  };
  env->group_master = [map](uint16_t osd) -> uint16_t {
    ECState state = ECState_None;
    ECGroup g;
    const uint16_t id = map->GetECGroupID(osd, &state);
    return id != 0 && map->GetGroup(id, &g) ? g.master : 0;
  };
  env->remove_record = [s](uint16_t osd) { s->RemoveECResyncingParamsFile(osd); };
  // False only for an osd gone.
  env->mark_dirty = [s](uint16_t osd) { (void)s->SetState(osd, OsdConsistencyState_Dirty, true, false); };
  return env;
}
