// The kind of file system behind a quota block device; it decides the unit of
// the device's quota block counts (512-byte blocks for XFS, bytes otherwise).
// Plain value, shared by the quota code and the unit helpers.
#pragma once

#include <cstdint>
#include <ostream>

enum QuotaBlockDeviceFsType : int32_t {
  QuotaBlockDeviceFsType_UNKNOWN = 0,
  QuotaBlockDeviceFsType_EXTX = 1,
  QuotaBlockDeviceFsType_XFS = 2,
};

inline const char* QuotaBlockDeviceFsTypeToStr(QuotaBlockDeviceFsType t) {
  switch (t) {
    case QuotaBlockDeviceFsType_UNKNOWN: return "Unknown";
    case QuotaBlockDeviceFsType_EXTX: return "Ext2/3/4";
    case QuotaBlockDeviceFsType_XFS: return "XFS";
  }
  return "Invalid";
}

inline std::ostream& operator<<(std::ostream& os, QuotaBlockDeviceFsType t) {
  return os << QuotaBlockDeviceFsTypeToStr(t);
}
