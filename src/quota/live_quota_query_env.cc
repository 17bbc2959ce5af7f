#include "quota/live_quota_query_env.h"

#include "cluster/maps/ec_group.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/standby_mapper.h"
#include "quota/quota_query_env.h"
#include "storage/osd/osd_store.h"

void FillLiveQuotaQueryEnv(OsdStore* store, const LiveQuotaMaps& maps, QuotaQueryEnv* env) {
  env->all_devices = [store] {
    return store != nullptr ? store->QuotaBlockDevices() : std::map<uint16_t, QuotaBlockDevice>{};
  };
  env->device_of = [store](uint16_t osd) -> std::optional<QuotaBlockDevice> {
    return store != nullptr ? store->GetQuotaBlockDevice(osd) : std::nullopt;
  };
  env->inode_support = [store] {
    return store != nullptr ? store->GetQuotaInodeSupport() : QuotaInodeSupport_NONE;
  };
  env->mirror_osd = [m = maps.mirror](uint16_t group, bool slave) -> uint16_t {
    if (m == nullptr) return 0;
    OsdGroup g = m->group(group);
    return slave ? g.slave : g.master;
  };
  env->standby_master = [m = maps.standby](uint16_t group) -> uint16_t {
    return m != nullptr ? m->group(group).master : 0;
  };
  env->ec_master = [m = maps.ec](uint16_t group) -> uint16_t {
    ECGroup g;
    return m != nullptr && m->GetGroup(group, &g) ? g.master : 0;
  };
}
