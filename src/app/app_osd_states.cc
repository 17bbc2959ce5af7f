// The osd states as the App holds them: the maps and stores its osd-state
// bindings find at each call.
#include "app/app.h"
#include "app/app_osd_state.h"
#include "common/multi_work_queue.h"
#include "nodes/node.h"
#include "storage/osd/osd_store.h"

OsdStateMaps OsdStateMapsOf(App& app) {
  OsdMapper* osds = app.osd_mapper();
  // The node stores come with the maps: before them (a hook of the osd
  // store met early) there is neither.
  return OsdStateMaps{app.mirror_mapper(), app.ec_mapper(), osds, app.osd_state_store(),
                      osds != nullptr ? app.getAbstractNodeMapFromType(NODETYPE_Oss) : nullptr};
}

OsdStoreSources OsdStoreSourcesOf(App& app) {
  return OsdStoreSources{app.osd_store(), OsdStateMapsOf(app), app.mgr_requester()};
}

OsdStoreTickSources OsdStoreTickSourcesOf(App& app) {
  OsdStoreTickSources s;
  s.store = app.osd_store();
  s.mirror = app.mirror_mapper();
  s.ec = app.ec_mapper();
  s.standby = app.standby_mapper();
  s.sessions = app.session_store();
  s.core_sync = app.core_sync();
  auto queues = app.osd_work_queues().find(0);
  if (queues != app.osd_work_queues().end()) s.osd_queues = &queues->second;
  s.control_queue = app.GetControlQueue();
  return s;
}
