#include "common/quota_ctl.h"

#include <sys/quota.h>

#include <cerrno>

#include "common/process_registry.h"

namespace {

QuotaCtl& Real() {
  static QuotaCtl ctl;
  return ctl;
}

}  // namespace

int QuotaCtl::Call(int cmd, const std::string& device, uint32_t id, void* record) {
  if (quotactl(cmd, device.c_str(), static_cast<int>(id), static_cast<caddr_t>(record)) == 0) return 0;
  return errno;
}

QuotaCtl& QuotaCtl::Current() {
  QuotaCtl* c = ProcessRegistry::Get().quota_ctl.load(std::memory_order_acquire);
  return c != nullptr ? *c : Real();
}
