// Text-to-value rules of configuration items: the lenient generic reader, the
// leading-zero normaliser, the form tests, and the per-key converters.
// Stateless; any thread may call any of them.
#pragma once

#include <cstdint>
#include <set>
#include <string>

enum CfgInType : int32_t {
  Plain = 0,  // the text is the value in its type's own syntax
  Human = 1,  // a size with an optional unit letter (powers of 1024), e.g. "4m"
};

namespace cfg {

// Lenient reading: never fails. Leading white space is skipped, one sign is
// accepted, reading stops at the first unusable character, no number gives 0,
// a number beyond T's range saturates, a negative text wraps for unsigned T.
void Convert(const std::string& text, bool& out, CfgInType type);
void Convert(const std::string& text, int& out, CfgInType type);
void Convert(const std::string& text, unsigned int& out, CfgInType type);
void Convert(const std::string& text, unsigned short& out, CfgInType type);
void Convert(const std::string& text, long& out, CfgInType type);
void Convert(const std::string& text, unsigned long& out, CfgInType type);
void Convert(const std::string& text, double& out, CfgInType type);

// The list form "0-3,8,10-11" of an int set. Adds to `out`. Refuses (false) a
// range whose upper end reaches kMaxIntSetValue + 1 or more: a range is walked
// number by number, so an unbounded one would exhaust memory and time.
inline constexpr int kMaxIntSetValue = 1023;  // the largest CPU id a cpu_set_t holds
[[nodiscard]] bool ConvertIntSet(const std::string& text, std::set<int>& out);

// 007 -> 7, 000 -> 0, 00.5 -> 0.5, 00k -> 0k; other texts unchanged.
void RemovePrefixZero(std::string& text);

// Digits only (Plain) or a size text (Human): the form test of unsigned items.
bool FormatCheckUnsigned(const std::string& text, CfgInType type);
// One optional sign, then digits.
bool FormatCheckSigned(const std::string& text);
// One optional sign, then digits with at most one point; no exponent.
bool FormatCheckDouble(const std::string& text);

}  // namespace cfg

// Converters of single keys: (text, value) -> accepted. A converter may clamp
// and accept, refuse with false, or throw InvalidConfigException itself.
class ConfigConvert {
 public:
  ConfigConvert() = delete;

  static bool HumanStrToUInt64Limit(std::string& text, unsigned long& out);
  static bool S3AwsSfileBufferSize(std::string& text, unsigned long& out);
  static bool NrWorkers(std::string& text, unsigned int& out);
  static bool DirThreshold(std::string& text, unsigned int& out);
  static bool NumaZoneBind(std::string& text, int& out);
  static bool NrThreadsTreesync(std::string& text, unsigned int& out);
  static bool LocalchunkBlockSize(std::string& text, unsigned long& out);

  // Thread-pool sizes. Read leniently like an item without converter, but a
  // negative text (which would wrap to about four billion) and a count above
  // kMaxPoolThreads are refused, so no value can ask for billions of threads.
  static inline constexpr unsigned kMaxPoolThreads = 1024;
  static bool PoolThreads(std::string& text, unsigned int& out);
  // The same, and 0 is refused too: a pool that must never be empty.
  static bool PoolThreadsNonZero(std::string& text, unsigned int& out);
};
