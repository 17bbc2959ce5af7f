#include "handlers/kv/kv_store_lookup.h"

#include <exception>

#include "common/logger.h"
#include "storage/kv/local_kv.h"
#include "storage/kv/osd_kv.h"

namespace kvmaint {

bool IsFamily(int32_t cf) { return cf >= 0 && cf < kv::kOssCfCount; }

std::shared_ptr<OsdKV> FindStore(uint16_t osd) {
  OsdKVRegistry* reg = OsdKV::Registry();
  return reg != nullptr ? reg->FindOsdKV(osd) : nullptr;
}

std::vector<uint16_t> StoreOsds() {
  OsdKVRegistry* reg = OsdKV::Registry();
  return reg != nullptr ? reg->OsdKVIDs() : std::vector<uint16_t>{};
}

ZarnErr RunOnStore(const char* what, uint16_t osd, const std::function<ZarnErr()>& op) {
  try {
    return op();
  } catch (const std::exception& e) {
    ZLOG_ERR(LogTopic::Kv, "Failed to run {} osd={} err={}", what, osd, e.what());
  } catch (...) {
    ZLOG_ERR(LogTopic::Kv, "Failed to run {} osd={} err=unknown exception", what, osd);
  }
  return ZarnErr_InternalError;
}

}  // namespace kvmaint
