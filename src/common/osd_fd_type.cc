#include "common/osd_fd_type.h"

#include "common/assert.h"

OsdFDType OsdFDTypeFromInt(int value) {
  if (value >= 0 && value <= 3) return static_cast<OsdFDType>(value);
  Assert(false, "");
  return OsdFDType::kReplicaFD;
}
