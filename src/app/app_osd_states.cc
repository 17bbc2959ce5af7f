// The osd states as the App holds them: the maps and stores its osd-state
// bindings find at each call.
#include "app/app.h"
#include "app/app_osd_state.h"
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
