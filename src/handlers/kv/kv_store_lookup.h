// What the three KV maintenance handlers share: the family checks, the
// lookup of a local osd's store through the running App's osd store, and
// the run of one store operation with its failures kept inside the request.
// Any worker thread; the osd store's lock is held only inside the lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/zarn_err.h"

class OsdKV;

namespace kvmaint {

// An index of one of the store's families.
bool IsFamily(int32_t cf);

// The store of a local osd; null when the osd is not local (or no osd store
// is lent), which the caller answers as its request says.
std::shared_ptr<OsdKV> FindStore(uint16_t osd);
// The local osds that have a store, ascending.
std::vector<uint16_t> StoreOsds();

// Runs `op` on the store and answers its result; an exception thrown on the
// way is logged and answered as InternalError, so one bad osd never ends the
// worker that serves the request.
ZarnErr RunOnStore(const char* what, uint16_t osd, const std::function<ZarnErr()>& op);

}  // namespace kvmaint
