// The usage queries' environment in the running daemon, as far as the quota
// layer answers it: the local osds' quota devices from the osd store and the
// group masters from the maps. The App adds the sender checks and the
// request to a mirror slave. Every object passed must outlive the
// environment; a null one answers "none" at each call.
#pragma once

class ECMapper;
class MirrorMapper;
class OsdStore;
class StandbyMapper;
struct QuotaQueryEnv;

struct LiveQuotaMaps {
  MirrorMapper* mirror = nullptr;
  StandbyMapper* standby = nullptr;
  ECMapper* ec = nullptr;
};

void FillLiveQuotaQueryEnv(OsdStore* store, const LiveQuotaMaps& maps, QuotaQueryEnv* env);
