#include "common/unit_tools.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/string_tk.h"

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// v * factor, held at the limit of v's sign when it leaves the range.
int64_t SaturatingMul(int64_t v, int64_t factor) {
  int64_t out;
  if (__builtin_mul_overflow(v, factor, &out)) return v < 0 ? kInt64Min : kInt64Max;
  return out;
}

int SizeUnitShift(char c) {
  switch (c) {
    case 'K':
    case 'k': return 10;
    case 'M':
    case 'm': return 20;
    case 'G':
    case 'g': return 30;
    case 'T':
    case 't': return 40;
    case 'P':
    case 'p': return 50;
    case 'E':
    case 'e': return 60;
    default: return -1;
  }
}

int64_t TimeUnitSeconds(char c) {
  switch (c) {
    case 'D':
    case 'd': return 86400;
    case 'H':
    case 'h': return 3600;
    case 'M':
    case 'm': return 60;
    case 'S':
    case 's': return 1;
    default: return -1;
  }
}

double StepUnits(double x, std::string& unit, const char* const* names, size_t count, size_t start) {
  size_t i = start;
  while (x > 1024 && i + 1 < count) {
    x /= 1024;
    i++;
  }
  unit = names[i];
  return x;
}

const char* const kXbyteNames[] = {"Byte", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

double RoundOneDecimal(double x) { return std::floor(x * 10 + 0.5) / 10; }

}  // namespace

int64_t UnitTools::HumanStrToInt64(const char* s) {
  size_t len = strlen(s);
  if (len < 2) return strtoll(s, nullptr, 10);
  int shift = SizeUnitShift(s[len - 1]);
  if (shift < 0) return strtoll(s, nullptr, 10);
  int64_t n = strtoll(std::string(s, len - 1).c_str(), nullptr, 10);
  return SaturatingMul(n, int64_t{1} << shift);
}

bool UnitTools::IsValidHumanStr(const std::string& s) {
  if (s.empty()) return false;
  if (StringTk::IsDigital(s)) return true;
  if (SizeUnitShift(s.back()) < 0) return false;
  return StringTk::IsDigital(s.substr(0, s.size() - 1));
}

bool UnitTools::HumanStrToUInt64Limit(const std::string& s, uint64_t& result, uint64_t limit, bool binary,
                                      bool refuse_byte_letter) {
  result = 0;
  if (s.empty()) return false;
  const uint64_t base = binary ? 1024 : 1000;
  int exp = -1;
  switch (s.back()) {
    case 'b':
    case 'B': exp = (!binary && refuse_byte_letter) ? -1 : 0; break;
    case 'k':
    case 'K': exp = 1; break;
    case 'm':
    case 'M': exp = 2; break;
    case 'g':
    case 'G': exp = 3; break;
    case 't':
    case 'T': exp = 4; break;
    case 'p':
    case 'P': exp = 5; break;
    case 'e':
    case 'E': exp = 6; break;
    default: break;
  }
  unsigned long long n = 0;
  sscanf(s.c_str(), "%llu", &n);
  result = n;
  std::string number = exp >= 0 ? s.substr(0, s.size() - 1) : s;
  if (number != StringTk::UInt64ToStr(n)) return false;
  if (n > limit) return false;
  if (exp < 0) return true;
  uint64_t power = 1;
  for (int i = 0; i < exp; i++) power *= base;
  if (n > limit / power) return false;
  result = n * power;
  return true;
}

int64_t UnitTools::XbyteToByte(double value, const std::string& unit) {
  double factor = 1;
  for (size_t i = 1; i < std::size(kXbyteNames); i++) {
    if (unit == kXbyteNames[i]) factor = std::ldexp(1.0, static_cast<int>(i) * 10);
  }
  return static_cast<int64_t>(value * factor);
}

double UnitTools::ByteUnitToDouble(const std::string& unit) {
  if (unit == "TB") return std::ldexp(1.0, 40);
  if (unit == "GB") return std::ldexp(1.0, 30);
  if (unit == "MB") return std::ldexp(1.0, 20);
  if (unit == "KB") return 1024;
  if (unit == "B") return 1;
  return -1;
}

std::string UnitTools::NormalizeByteUnits(const std::string& unit) {
  if (unit == "B" || unit == "b") return "B";
  if (unit.size() != 2 || (unit[1] != 'B' && unit[1] != 'b')) return "";
  switch (unit[0]) {
    case 'T':
    case 't': return "TB";
    case 'G':
    case 'g': return "GB";
    case 'M':
    case 'm': return "MB";
    case 'K':
    case 'k': return "KB";
    default: return "";
  }
}

int64_t UnitTools::KBToByte(double v) { return static_cast<int64_t>(v * std::ldexp(1.0, 10)); }
int64_t UnitTools::MBToByte(double v) { return static_cast<int64_t>(v * std::ldexp(1.0, 20)); }
int64_t UnitTools::GBToByte(double v) { return static_cast<int64_t>(v * std::ldexp(1.0, 30)); }
int64_t UnitTools::TBToByte(double v) { return static_cast<int64_t>(v * std::ldexp(1.0, 40)); }
int64_t UnitTools::PBToByte(double v) { return static_cast<int64_t>(v * std::ldexp(1.0, 50)); }
double UnitTools::ByteToMB(double v) { return v / std::ldexp(1.0, 20); }

std::string UnitTools::Int64ToHumanStr(int64_t v) {
  char buf[32];
  if (v == 0) return "0";
  static const char kLetters[] = "EPTGMK";
  for (int i = 0; i < 6; i++) {
    int64_t unit = int64_t{1} << (60 - 10 * i);
    if (v % unit == 0) {
      snprintf(buf, sizeof(buf), "%" PRId64 "%c", v / unit, kLetters[i]);
      return buf;
    }
  }
  snprintf(buf, sizeof(buf), "%" PRId64, v);
  return buf;
}

std::string UnitTools::Int64ToHumanStrDecimal(int64_t v, bool binary) {
  static const char* const kDec[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char* const kBin[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  const double base = binary ? 1024 : 1000;
  double x = static_cast<double>(v);
  char buf[64];
  if (x < base) {
    snprintf(buf, sizeof(buf), x >= 10 ? "%.0lf%s" : "%.1lf%s", x, "B");
    return buf;
  }
  size_t i = 0;
  while (x >= base && i + 1 < std::size(kDec)) {
    x /= base;
    i++;
  }
  snprintf(buf, sizeof(buf), x >= 10 ? "%.0lf%-3s" : "%.1lf%-3s", x, binary ? kBin[i] : kDec[i]);
  return buf;
}

std::string UnitTools::UInt64ToHumanStr(uint64_t v, bool binary) {
  static const char* const kDec[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  static const char* const kBin[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  const double base = binary ? 1024 : 1000;
  double x = static_cast<double>(v);
  size_t i = 0;
  char buf[64];
  for (int round = 0; round < 7; round++) {
    snprintf(buf, sizeof(buf), "%.1f", x);
    unsigned long long whole = 0;
    sscanf(buf, "%llu", &whole);
    if (static_cast<double>(whole) < base || i + 1 >= std::size(kDec)) break;
    x /= base;
    i++;
  }
  std::string text = buf;
  if (!text.empty() && text.back() == '0' && text.size() >= 2) text.resize(text.size() - 2);
  return text + (binary ? kBin[i] : kDec[i]);
}

double UnitTools::ByteToXbyte(int64_t bytes, std::string& unit) { return ByteToXbyte(bytes, unit, false); }

double UnitTools::ByteToXbyte(int64_t bytes, std::string& unit, bool round) {
  double x = StepUnits(static_cast<double>(bytes), unit, kXbyteNames, std::size(kXbyteNames), 0);
  return round ? RoundOneDecimal(x) : x;
}

double UnitTools::MBToXbyte(int64_t mib, std::string& unit) { return MBToXbyte(mib, unit, false); }

double UnitTools::MBToXbyte(int64_t mib, std::string& unit, bool round) {
  double x = StepUnits(static_cast<double>(mib), unit, kXbyteNames, std::size(kXbyteNames), 2);
  return round ? RoundOneDecimal(x) : x;
}

int64_t UnitTools::TimeHumanStrToInt64(const char* s) {
  size_t len = strlen(s);
  if (len < 2) return strtoll(s, nullptr, 10);
  char last = s[len - 1];
  if (last == 'S' || last == 's') return strtoll(s, nullptr, 10);
  int64_t unit = TimeUnitSeconds(last);
  if (unit < 0) return strtoll(s, nullptr, 10);
  return SaturatingMul(strtoll(std::string(s, len - 1).c_str(), nullptr, 10), unit);
}

bool UnitTools::IsValidTimeHumanStr(const std::string& s) {
  if (s.empty()) return false;
  if (StringTk::IsValidNonnegativeNum<int64_t>(s)) return true;
  int64_t unit = TimeUnitSeconds(s.back());
  if (unit < 0) return false;
  std::string number = s.substr(0, s.size() - 1);
  if (!StringTk::IsValidNonnegativeNum<int64_t>(number)) return false;
  return StringTk::StrToInt64(number) <= kInt64Max / unit;
}

uint64_t UnitTools::QuotaBlockCountToByte(uint64_t count, QuotaBlockDeviceFsType type) {
  return type == QuotaBlockDeviceFsType_XFS ? count * 512 : count;
}

std::string UnitTools::QuotaBlockCountToHumanStr(uint64_t count, QuotaBlockDeviceFsType type) {
  std::string unit;
  double x = ByteToXbyte(static_cast<int64_t>(QuotaBlockCountToByte(count, type)), unit, false);
  return StringTk::DoubleToStr(x) + " " + unit;
}
