// The two states the master mgr decides for every osd and their pair, passed
// around by the maps, the sync and the data path. Plain values: owners guard
// them. Defined with the osd store, which decides the local osds' states.
#pragma once

#include "storage/osd/osd_consistency_state.h"
