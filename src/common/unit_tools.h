// Size texts with unit letters (powers of 1024), time texts with d/h/m/s,
// byte-count formatting, and quota block counts. Static and stateless: any
// thread may call any member at any time.
#pragma once

#include <cstdint>
#include <string>

#include "common/quota_block_device_fs_type.h"

class UnitTools {
 public:
  UnitTools() = delete;

  // Size texts.
  // Lenient: never fails; a number beyond the signed 64-bit range, before or
  // after the unit, saturates at the limit of its sign.
  static int64_t HumanStrToInt64(const char* s);
  static int64_t HumanStrToInt64(const std::string& s) { return HumanStrToInt64(s.c_str()); }
  static bool IsValidHumanStr(const std::string& s);
  static bool HumanStrToUInt64Limit(const std::string& s, uint64_t& result, uint64_t limit, bool binary,
                                    bool refuse_byte_letter);
  static int64_t XbyteToByte(double value, const std::string& unit);
  static double ByteUnitToDouble(const std::string& unit);
  static std::string NormalizeByteUnits(const std::string& unit);

  // Fixed conversions, truncated toward zero.
  static int64_t KBToByte(double v);
  static int64_t MBToByte(double v);
  static int64_t GBToByte(double v);
  static int64_t TBToByte(double v);
  static int64_t PBToByte(double v);
  static double ByteToMB(double v);

  // Formatting.
  static std::string Int64ToHumanStr(int64_t v);
  static std::string Int64ToHumanStrDecimal(int64_t v, bool binary);
  static std::string UInt64ToHumanStr(uint64_t v, bool binary);
  static double ByteToXbyte(int64_t bytes, std::string& unit);
  static double ByteToXbyte(int64_t bytes, std::string& unit, bool round);
  static double MBToXbyte(int64_t mib, std::string& unit);
  static double MBToXbyte(int64_t mib, std::string& unit, bool round);

  // Time texts (seconds) and quota blocks.
  // Lenient like HumanStrToInt64; a product beyond the 64-bit range saturates.
  static int64_t TimeHumanStrToInt64(const char* s);
  static int64_t TimeHumanStrToInt64(const std::string& s) { return TimeHumanStrToInt64(s.c_str()); }
  static bool IsValidTimeHumanStr(const std::string& s);
  static uint64_t QuotaBlockCountToByte(uint64_t count, QuotaBlockDeviceFsType type);
  static std::string QuotaBlockCountToHumanStr(uint64_t count, QuotaBlockDeviceFsType type);
};
