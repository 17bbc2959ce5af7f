// The environments of the mgr's exceeded-quota and block-link notices over
// the live stores: the per-osd quota stores, the pools, the local osds of
// the osd store and the mgr gate. Filled once on the main thread before the
// environments are lent; every object named must outlive them. The quota
// stores get one store per local osd at once and, through the osd map, one
// per osd mapped later (the caller detaches them before they go).
#pragma once

class BlockLinks;
class ExceededQuotaPerOsd;
class MgrGate;
class OsdMapper;
class OsdStore;
class PoolStore;
struct BlockIOOpEnv;
struct SetExceededQuotaEnv;

struct MgrNoticeParts {
  ExceededQuotaPerOsd* quota_stores = nullptr;
  PoolStore* pools = nullptr;
  // Its local osds at each notice; null: none.
  OsdStore* store = nullptr;
  BlockLinks* links = nullptr;
  // Null: no sender is taken for a mgr.
  MgrGate* gate = nullptr;
  // Null: no osd map to add the stores of mapped osds.
  OsdMapper* osds = nullptr;
};

void BindMgrNotices(const MgrNoticeParts& parts, SetExceededQuotaEnv* quota, BlockIOOpEnv* block);
