// One well-formed payload for every answer of the metadata servers' and the
// mgr's own records (entry, stat, lookup, resync, QoS, recycle, client
// access, audit, project id, bucket links), written by hand from the layouts, with the
// feature flags it needs and the class's feature mask; and a few payloads
// with hostile counts. Shared by the factory check and the daemon check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/message/hex.h"

namespace record_fixtures {

struct Fixture {
  uint16_t opcode;
  uint16_t mask;
  uint16_t features;
  std::string payload;
};

inline std::string Z(size_t n) { return std::string(n, '\0'); }

inline const std::string& Entry() {
  static const std::string e = FromHex("01000000 02000000") + Z(24) + FromHex("03000000 0000");
  return e;
}
// An EC pattern over three osds, 48 bytes.
inline const std::string& EcPattern() {
  static const std::string p = FromHex(
      "30000000 04000000 00000100 0300 03000000 0e000000 03000000 0100 0200 0300 00000000 00000000 00000100 "
      "00000000");
  return p;
}
inline std::string Stat104() {
  return Z(8) + FromHex("0100000000000000") + Z(64) + FromHex("0100000000000000") + Z(16);
}

inline std::vector<Fixture> WellFormed() {
  const std::string path = FromHex("07000000 01000000 70000000");
  return {
      {2002, 0x0, 0, Z(4) + Entry()},
      {2006, 0x0, 0, Z(4) + Entry()},
      {2030, 0x3, 0,
       Z(8) + FromHex("08000000 00000000") + Z(4) +
           FromHex("08000000 00000000 08000000 00000000 08000000 00000000")},
      {2036, 0x0, 0, Z(4) + Entry() + FromHex("09000000")},
      {2038, 0x0, 0, Z(4) + Entry()},
      {2042, 0x3, 0x2, FromHex("00000000 01000000 ee 01000000 07000000 01000000 01000000 0a000000")},
      {2050, 0x0, 0, FromHex("05000000")},
      {2054, 0x0, 0, Z(4) + Entry()},
      {2062, 0x0, 0, FromHex("05000000")},
      {2152, 0x0, 0, FromHex("00000000 03000000 78797a")},
      {3004, 0x1, 0x1, FromHex("00000000 01 2a000000") + Z(24)},
      {3040, 0x1, 0, FromHex("04000000")},
      {2118, 0x0, 0, Z(335)},
      {2016, 0x3, 0x2, Z(4) + Stat104()},
      {2172, 0x0, 0, FromHex("08000000 00000000 01000000") + Stat104()},
      {2046, 0xfe, 0, Z(4) + EcPattern() + path + FromHex("0200 00 03000000 01")},
      {2060, 0x0, 0, FromHex("04000000 08000000 00000000 01000000 66000000") + EcPattern() + path},
      {3002, 0x3f, 0, Z(4) + FromHex("01000000 6f000000") + path + EcPattern() + Z(8)},
      {2174, 0x2, 0x2, FromHex("01000000 02000000") + Entry()},
      {2128, 0x1, 0x1,
       FromHex("01000000 5c000000 01000000") + Z(68) + FromHex("01000000 61000000 01000000 62000000")},
      {2136, 0x0, 0, FromHex("24000000 01000000") + Z(12) + FromHex("08000000 00000000 00000000 00000000")},
      {6010, 0x0, 0, FromHex("09000000 4c000000 01000000 02000000 616200 00000000 00") + Z(56)},
      {1199, 0x0, 0, FromHex("00000000 00000000 01000000 04000000 01000000 02000000 01000000 7000 01") + Z(28)},
      {1201, 0x0, 0,
       FromHex("00000000 65000000 01000000 01000000 6100 01000000 0000000000 0000000000 02000000") + Z(8) +
           FromHex("0000000000 01") + Z(20) + FromHex("08")},
      {1205, 0x0, 0, FromHex("05000000")},
      {1209, 0x0, 0,
       FromHex("01000000 00000000 01000000 0b000000") + Z(20) + FromHex("0000000000 0000000000 0000000000") +
           Z(44) + FromHex("03 05")},
      {2198, 0x0, 0, FromHex("06000000")},
      {9202, 0x0, 0,
       FromHex("01000000 10000000 01000000 0200000000000000 08000000 00000000 08000000 00000000 08000000 "
               "00000000 03000000 01")},
      {1096, 0x0, 0,
       FromHex("01000000 01000000 6b00 01000000 03000000 25000000 01000000 03000000") + Z(16) +
           FromHex("ffffffff 00000000 00")},
      {1122, 0x0, 0, FromHex("00000000")},
      {2192, 0x0, 0, FromHex("01000000 6100 02000000 626300")},
      // Bucket links: no links and the op value; an error with its entry.
      {2184, 0x12, 0x10, FromHex("03000000 feffffff 02000000 6f6b00 00000000 cdab0000")},
      {2190, 0x1, 0x1, FromHex("07000000") + Entry()},
  };
}

// Counts of 2^32 - 1 over a few bytes, and a batch count beyond its records.
inline std::vector<Fixture> Hostile() {
  const std::string huge = FromHex("ffffffff");
  return {
      {1201, 0x0, 0, FromHex("00000000 65000000") + huge + FromHex("01000000 61")},
      {1199, 0x0, 0, Z(8) + huge + Z(4)},
      {1209, 0x0, 0, Z(8) + huge},
      {1096, 0x0, 0, huge + FromHex("01000000 6b00")},
      {1122, 0x0, 0, FromHex("01000000 01000000 6b00") + huge},
      {2172, 0x0, 0, FromHex("08000000 00000000") + huge + Stat104()},
      {2042, 0x3, 0x2, Z(8) + huge + Z(4)},
      {2030, 0x3, 0, Z(8) + FromHex("10000000") + huge + Z(8)},
      {2136, 0x0, 0, FromHex("24000000") + huge},
      {2152, 0x0, 0, Z(4) + huge + Z(2)},
      {2184, 0x12, 0, FromHex("00000000 00000000 00000000 00") + huge + Z(4)},
  };
}

}  // namespace record_fixtures
