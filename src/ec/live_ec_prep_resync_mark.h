// The prepared-write store's resync mark in the running daemon. When the
// evidence of a prepared erasure-coded write on a local osd is lost, its
// group's master resyncs it if that master is local; otherwise the osd turns
// dirty (the mgr told, the maps downloaded) and its group resyncs it once the
// mgr sees that. False when no mark could be set. Both objects must outlive
// the store; a null one sets no mark.
#pragma once

#include "ec/ec_prep_status_store.h"

class ECMapper;
class OsdStore;

ECPrepStatusStore::ResyncMark MakeLiveECPrepResyncMark(OsdStore* store, const ECMapper* ec_map);
