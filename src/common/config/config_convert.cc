#include "common/config/config_convert.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <limits>
#include <list>
#include <sstream>

#include "common/exceptions.h"
#include "common/logger.h"
#include "common/string_tk.h"
#include "common/unit_tools.h"

namespace cfg {
namespace {

// Formatted stream extraction gives exactly the lenient rules: white space,
// sign, stop at the first unusable character, 0 on nothing, saturation on
// overflow and wrap-around of a negative unsigned text.
template <typename T>
void StreamRead(const std::string& text, T& out, CfgInType type) {
  std::istringstream in;
  if (type == Human) {
    in.str(std::to_string(UnitTools::HumanStrToInt64(text)));
  } else {
    in.str(text);
  }
  in.imbue(std::locale::classic());
  T v{};
  in >> v;
  out = v;
}

}  // namespace

void Convert(const std::string& text, bool& out, CfgInType type) {
  if (type == Human) {
    StreamRead(text, out, type);
    return;
  }
  out = StringTk::StrToBool(text);
}
void Convert(const std::string& text, int& out, CfgInType type) { StreamRead(text, out, type); }
void Convert(const std::string& text, unsigned int& out, CfgInType type) { StreamRead(text, out, type); }
void Convert(const std::string& text, unsigned short& out, CfgInType type) { StreamRead(text, out, type); }
void Convert(const std::string& text, long& out, CfgInType type) { StreamRead(text, out, type); }
void Convert(const std::string& text, unsigned long& out, CfgInType type) { StreamRead(text, out, type); }
void Convert(const std::string& text, double& out, CfgInType type) { StreamRead(text, out, type); }

bool ConvertIntSet(const std::string& text, std::set<int>& out) {
  std::list<std::string> pieces;
  StringTk::explode(text, ',', &pieces);
  std::set<int> add;
  for (const auto& piece : pieces) {
    size_t dash = piece.find('-');
    if (dash == std::string::npos) {
      add.insert(StringTk::StrToInt(piece));
      continue;
    }
    int first = StringTk::StrToInt(piece.substr(0, dash));
    int last = StringTk::StrToInt(piece.substr(dash + 1));
    if (first > last) continue;
    if (last > kMaxIntSetValue) return false;
    for (int i = first; i <= last; i++) add.insert(i);
  }
  out.insert(add.begin(), add.end());
  return true;
}

void RemovePrefixZero(std::string& text) {
  if (text.empty() || text[0] != '0') return;
  size_t p = text.find_first_not_of('0');
  if (p == std::string::npos) {
    text = "0";
    return;
  }
  if (!isdigit(static_cast<unsigned char>(text[p]))) p--;
  text = text.substr(p);
}

bool FormatCheckUnsigned(const std::string& text, CfgInType type) {
  if (type == Human) return UnitTools::IsValidHumanStr(text);
  return StringTk::IsDigital(text);
}

bool FormatCheckSigned(const std::string& text) {
  size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  return StringTk::IsDigital(text.substr(start));
}

bool FormatCheckDouble(const std::string& text) {
  size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  std::string rest = text.substr(start);
  size_t point = rest.find('.');
  if (point == std::string::npos) return StringTk::IsDigital(rest);
  std::string before = rest.substr(0, point);
  std::string after = rest.substr(point + 1);
  if (before.empty() && after.empty()) return false;
  if (!before.empty() && !StringTk::IsDigital(before)) return false;
  if (!after.empty() && !StringTk::IsDigital(after)) return false;
  return true;
}

}  // namespace cfg

bool ConfigConvert::HumanStrToUInt64Limit(std::string& text, unsigned long& out) {
  uint64_t v = 0;
  bool ok = UnitTools::HumanStrToUInt64Limit(text, v, std::numeric_limits<uint64_t>::max(), true, false);
  out = v;
  return ok;
}

bool ConfigConvert::S3AwsSfileBufferSize(std::string& text, unsigned long& out) {
  if (!HumanStrToUInt64Limit(text, out)) return false;
  return out >= 1048576UL && out <= 1073741824UL;
}

bool ConfigConvert::NrWorkers(std::string& text, unsigned int& out) {
  out = StringTk::StrToUInt(text);
  if (out > 512) out = 512;
  return true;
}

bool ConfigConvert::DirThreshold(std::string& text, unsigned int& out) {
  out = StringTk::StrToUInt(text);
  if (out >= 1 && out <= 999999) out = 1000000;
  return true;
}

bool ConfigConvert::NumaZoneBind(std::string& text, int& out) {
  out = text.empty() ? -1 : StringTk::StrToInt(text);
  return true;
}

namespace {
// Named after the host query it stands for, so its log line carries that name.
unsigned NrOnlineCPU() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<unsigned>(n) * 4;
  ZLOG_ERR(LogTopic::General, "sysconf err={}", errno);
  return 16;
}
}  // namespace

bool ConfigConvert::NrThreadsTreesync(std::string& text, unsigned int& out) {
  unsigned limit = NrOnlineCPU();
  out = StringTk::StrToUInt(text);
  if (out > limit) out = limit;
  return true;
}

bool ConfigConvert::LocalchunkBlockSize(std::string& text, unsigned long& out) {
  out = static_cast<unsigned long>(UnitTools::HumanStrToInt64(text));
  bool pow2 = out != 0 && (out & (out - 1)) == 0;
  if (!pow2 || out < 1048576UL || out > 1073741824UL) {
    throw InvalidConfigException("localchunk_block_size must be in [1m, 1g]");
  }
  return true;
}

bool ConfigConvert::PoolThreads(std::string& text, unsigned int& out) {
  size_t p = text.find_first_not_of(" \t\n\r\f\v");
  if (p != std::string::npos && text[p] == '-') return false;
  unsigned long v = 0;
  cfg::Convert(text, v, Plain);
  if (v > kMaxPoolThreads) return false;
  out = static_cast<unsigned>(v);
  return true;
}

bool ConfigConvert::PoolThreadsNonZero(std::string& text, unsigned int& out) {
  return PoolThreads(text, out) && out != 0;
}
