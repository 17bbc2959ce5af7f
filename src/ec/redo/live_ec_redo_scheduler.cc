#include "ec/redo/live_ec_redo_scheduler.h"

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "ec/redo/ec_redo_prep_data_work.h"
#include "handlers/chunk/chunk_handler_env.h"

ECRedoScheduler::Env MakeLiveECRedoSchedulerEnv(
    ChunkHandlerEnv& chunks, const ECMapper& ec_map, const OsdStateStore& states,
    const std::map<uint16_t, std::shared_ptr<MultiWorkQueue>>& queues) {
  ECRedoScheduler::Env e;
  ChunkHandlerEnv* env = &chunks;
  e.is_local = [env](uint16_t osd) { return env->osd.is_local(osd); };
  e.ec_state = [map = &ec_map](uint16_t osd) {
    uint16_t group = 0;
    return map->GetECState(osd, &group);
  };
  e.up_clean = [st = &states](uint16_t osd) { return st->IsStateUpClean(osd); };
  e.queue_of = [q = &queues](uint16_t osd) -> std::shared_ptr<MultiWorkQueue> {
    auto it = q->find(osd);
    if (it != q->end()) return it->second;
    return q->empty() ? nullptr : q->begin()->second;
  };
  e.make_work = [env](uint16_t osd, const std::string& eid, const std::string& dir) -> Work* {
    return new ECRedoPrepDataWork(*env, osd, eid, dir);
  };
  return e;
}
