#include "common/string_tk.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

#include "common/logger.h"

namespace {

const char kAlphaDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned kNumAlphaDigits = 62;

const char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

template <typename Container>
void ExplodeInto(const std::string& s, char delimiter, bool trim, Container* out) {
  size_t start = 0;
  // A delimiter in the first position starts no piece; the general rule below
  // drops empty pieces anyway, so it needs no case of its own.
  while (start <= s.size()) {
    size_t end = s.find(delimiter, start);
    if (end == std::string::npos) end = s.size();
    std::string piece = s.substr(start, end - start);
    if (trim) piece = StringTk::trim(piece);
    if (!piece.empty()) out->push_back(std::move(piece));
    start = end + 1;
  }
}

template <typename Container>
std::string JoinNumbers(const Container* v) {
  std::string out;
  if (v == nullptr) return out;
  bool first = true;
  for (auto x : *v) {
    if (!first) out += ',';
    first = false;
    out += std::to_string(static_cast<unsigned>(x));
  }
  return out;
}

std::string FormatLocalTime(time_t seconds, unsigned long milliseconds) {
  struct tm tm;
  localtime_r(&seconds, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof(buf), "%b%d %X", &tm);
  snprintf(buf + n, sizeof(buf) - n, ".%03lu", milliseconds);
  return buf;
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Base64EncodeImpl(const std::string& in, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kBase64Chars[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kBase64Chars[(acc << (6 - bits)) & 0x3F];
  if (pad) {
    while (out.size() % 4 != 0) out += '=';
  }
  return out;
}

// Decodes into `out`; false for a character outside the alphabet or a single
// character left after the last full group of four.
bool Base64DecodeImpl(const std::string& in, std::string& out) {
  size_t len = in.size();
  while (len > 0 && in[len - 1] == '=') len--;
  if (len % 4 == 1) return false;
  std::string res;
  res.reserve(len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; i++) {
    int v = Base64Value(static_cast<unsigned char>(in[i]));
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      res += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out = std::move(res);
  return true;
}

bool IsUpperHex(char c) { return IsDigitChar(c) || (c >= 'A' && c <= 'F'); }
int UpperHexValue(char c) { return IsDigitChar(c) ? c - '0' : c - 'A' + 10; }

bool IsUriKept(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return strchr("!'()*,-._~", c) != nullptr && c != 0;
}

// Fills `buf` from the kernel's random source. getrandom blocks only until the
// pool is first initialised; EINTR is retried.
void FillRandom(unsigned char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(buf + done, len - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // No getrandom (very old kernel, seccomp): random_device reads the same
    // kernel source through another door.
    std::random_device rd;
    for (; done < len; done++) buf[done] = static_cast<unsigned char>(rd());
  }
}

}  // namespace

// ---- number readers ----

int StringTk::StrToInt(const char* s) { return static_cast<int>(strtol(s, nullptr, 10)); }

unsigned StringTk::StrToUInt(const char* s) {
  unsigned v = 0;
  if (sscanf(s, "%u", &v) != 1) return 0;
  return v;
}

unsigned StringTk::StrHexToUInt(const char* s) {
  unsigned v = 0;
  if (sscanf(s, "%X", &v) != 1) return 0;
  return v;
}

unsigned StringTk::StrOctalToUInt(const char* s) {
  unsigned v = 0;
  if (sscanf(s, "%o", &v) != 1) return 0;
  return v;
}

int64_t StringTk::StrToInt64(const char* s) { return strtoll(s, nullptr, 10); }

uint64_t StringTk::StrToUInt64(const char* s) {
  unsigned long long v = 0;
  if (sscanf(s, "%llu", &v) != 1) return 0;
  return v;
}

bool StringTk::StrToBool(const char* s) {
  if (strcmp(s, "1") == 0) return true;
  return strcasecmp(s, "y") == 0 || strcasecmp(s, "on") == 0 || strcasecmp(s, "yes") == 0 ||
         strcasecmp(s, "true") == 0;
}

void StringTk::StrToUInt16Vec(const std::string& s, std::vector<uint16_t>* out) {
  std::vector<std::string> pieces;
  explode(s, ',', &pieces);
  for (const auto& p : pieces) out->push_back(static_cast<uint16_t>(StrToUInt(p.c_str())));
}

// ---- number writers ----

std::string StringTk::IntToStr(int v) {
  char buf[24];
  snprintf(buf, sizeof(buf), "%d", v);
  return buf;
}

std::string StringTk::UIntToStr(unsigned v) {
  char buf[24];
  snprintf(buf, sizeof(buf), "%u", v);
  return buf;
}

std::string StringTk::UIntToHexStr(unsigned v) {
  char buf[24];
  snprintf(buf, sizeof(buf), "%X", v);
  return buf;
}

std::string StringTk::UInt16ToHexStr(uint16_t v) {
  char buf[24];
  snprintf(buf, sizeof(buf), "%X", static_cast<unsigned>(v));
  return buf;
}

std::string StringTk::Int64ToStr(int64_t v) {
  char buf[24];
  snprintf(buf, sizeof(buf), "%" PRId64, v);
  return buf;
}

std::string StringTk::UInt64ToStr(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof(buf), "%" PRIu64, v);
  return buf;
}

std::string StringTk::UInt64ToHexStr(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof(buf), "%" PRIX64, v);
  return buf;
}

std::string StringTk::UInt64ToSortStr(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof(buf), "%020" PRIu64, v);
  return buf;
}

std::string StringTk::DoubleToStr(double v) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%0.3lf", v);
  return buf;
}

std::string StringTk::DoubleToStr(double v, int precision) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%.*lf", precision, v);
  return buf;
}

std::string StringTk::BoolToStr(bool v) { return v ? "true" : "false"; }

std::string StringTk::UInt16VecToStr(const std::vector<uint16_t>* v) { return JoinNumbers(v); }
std::string StringTk::UInt16ListToStr(const std::list<uint16_t>* v) { return JoinNumbers(v); }
std::string StringTk::UInt8VecToStr(const std::vector<uint8_t>* v) { return JoinNumbers(v); }

std::string StringTk::StrVecToStr(const std::vector<std::string>* v) {
  std::string out;
  if (v == nullptr) return out;
  for (size_t i = 0; i < v->size(); i++) {
    if (i > 0) out += ',';
    out += (*v)[i];
  }
  return out;
}

std::string StringTk::UInt64ToHumanStrDecimal(uint64_t v) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  char buf[32];
  if (v < 1024) {
    snprintf(buf, sizeof(buf), "%lu%s", static_cast<unsigned long>(v), "B");
    return buf;
  }
  double x = static_cast<double>(v) / 1024;
  size_t unit = 0;
  while (x >= 1024 && unit + 1 < std::size(kUnits)) {
    x /= 1024;
    unit++;
  }
  snprintf(buf, sizeof(buf), x >= 10 ? "%.0lf%3s" : "%.1lf%3s", x, kUnits[unit]);
  return buf;
}

// ---- text shaping ----

void StringTk::Strip(std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
}

std::string StringTk::trim(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && IsTrimSpace(s[b])) b++;
  size_t e = s.size();
  while (e > b && IsTrimSpace(s[e - 1])) e--;
  return s.substr(b, e - b);
}

void StringTk::FindAndErase(std::string& s, const std::string& needle) {
  size_t pos = s.find(needle);
  if (pos != std::string::npos) s.erase(pos, needle.size());
}

std::string StringTk::RemoveLeadingZeros(const std::string& s) {
  size_t i = s.find_first_not_of('0');
  if (i == std::string::npos) return "0";
  return s.substr(i);
}

std::string StringTk::RemoveExtraZero(const std::string& s) {
  if (s.empty()) return s;
  return RemoveLeadingZeros(s);
}

std::string StringTk::EscapeComma(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ',') out += '\\';
    out += c;
  }
  return out;
}

void StringTk::SplitStringByDot(const std::string& s, std::string& first, std::string& second) {
  size_t pos = s.find('.');
  if (pos == std::string::npos) {
    first = s;
    second.clear();
    return;
  }
  first = s.substr(0, pos);
  second = s.substr(pos + 1);
}

void StringTk::explode(const std::string& s, char delimiter, std::list<std::string>* out) {
  ExplodeInto(s, delimiter, false, out);
}

void StringTk::explode(const std::string& s, char delimiter, std::vector<std::string>* out) {
  ExplodeInto(s, delimiter, false, out);
}

void StringTk::explodeEx(const std::string& s, char delimiter, bool trim, std::list<std::string>* out) {
  ExplodeInto(s, delimiter, trim, out);
}

void StringTk::explodeEx(const std::string& s, char delimiter, bool trim, std::vector<std::string>* out) {
  ExplodeInto(s, delimiter, trim, out);
}

std::string StringTk::implode(char delimiter, const std::list<std::string>& elements, bool trim) {
  std::string out;
  bool any = false;
  for (const auto& e : elements) {
    std::string piece = trim ? StringTk::trim(e) : e;
    if (trim && piece.empty()) continue;
    out += piece;
    out += delimiter;
    any = true;
  }
  if (any) out.pop_back();
  return out;
}

int StringTk::StrCaseCmp(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()); }

std::string StringTk::UrlToIp(const std::string& url) {
  size_t pos = url.find("://");
  if (pos == std::string::npos) return "";
  return url.substr(pos + 3);
}

// ---- time texts ----

std::string StringTk::TimeToStr(int64_t seconds, uint64_t milliseconds) {
  return FormatLocalTime(static_cast<time_t>(seconds), static_cast<unsigned long>(milliseconds));
}

std::string StringTk::MonoTimeToStr(int64_t seconds, int64_t nanoseconds) {
  struct timespec real, mono;
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  int64_t sec = seconds + real.tv_sec - mono.tv_sec;
  int64_t nsec = nanoseconds + real.tv_nsec - mono.tv_nsec;
  constexpr int64_t kNsPerSec = 1000000000;
  sec += nsec / kNsPerSec;
  nsec %= kNsPerSec;
  if (nsec < 0) {
    nsec += kNsPerSec;
    sec--;
  }
  return FormatLocalTime(static_cast<time_t>(sec), static_cast<unsigned long>(nsec / 1000000));
}

std::string StringTk::TimespanToStr(int64_t s) {
  int64_t secs = s < 60 ? s : s % 60;
  uint32_t m = s < 60 ? 0 : static_cast<uint32_t>(s / 60);
  uint32_t minutes = m % 60;
  uint32_t h = m < 60 ? 0 : m / 60;
  uint32_t hours = h % 24;
  uint32_t days = h < 24 ? 0 : h / 24;
  char buf[128];
  snprintf(buf, sizeof(buf), "%d days, %d hours, %d minutes, %d seconds", static_cast<int>(days),
           static_cast<int>(hours), static_cast<int>(minutes), static_cast<int>(secs));
  return buf;
}

// ---- encodings, digests, addresses ----

std::string StringTk::HexDumpBuffer(const void* buf, int64_t len) {
  if (buf == nullptr) return "";
  int64_t n = len < 64 ? len : 64;
  if (n < 2) return "";
  const auto* p = static_cast<const unsigned char*>(buf);
  std::string out;
  char group[8];
  for (int64_t i = 0; i + 1 < n; i += 2) {
    snprintf(group, sizeof(group), "%02x%02x ", p[i + 1], p[i]);
    out += group;
  }
  return out;
}

void StringTk::GetMD5(std::string& out, const void* data, size_t len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  out.clear();
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data, len) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1) {
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < digest_len; i++) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
}

std::string StringTk::Base64Encode(const std::string& in) { return Base64EncodeImpl(in, true); }

std::string StringTk::Base64EncodeWithoutPadding(const std::string& in) { return Base64EncodeImpl(in, false); }

std::string StringTk::Base64Decode(const std::string& in) {
  std::string out;
  if (!Base64DecodeImpl(in, out)) throw std::invalid_argument("Invalid base64 text");
  return out;
}

bool StringTk::TryBase64Decode(const std::string& in, std::string& out) { return Base64DecodeImpl(in, out); }

std::string StringTk::URIEncode(const std::string& in) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUriKept(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string StringTk::URIDecode(const std::string& in) {
  std::string s = in;
  for (char& c : s) {
    if (c == '+') c = ' ';
  }
  if (s.size() < 3) return s;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '%' && i + 2 < s.size() && IsUpperHex(s[i + 1]) && IsUpperHex(s[i + 2])) {
      out += static_cast<char>(UpperHexValue(s[i + 1]) * 16 + UpperHexValue(s[i + 2]));
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

void StringTk::GenRandomAlphaDigitalStr(std::string& out, int count) {
  if (count <= 0) return;
  // Bytes of 248 and above are dropped so every character is equally likely
  // (248 = 4 * 62).
  constexpr unsigned kLimit = 256 - 256 % kNumAlphaDigits;
  unsigned char buf[64];
  int left = count;
  while (left > 0) {
    FillRandom(buf, sizeof(buf));
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      out += kAlphaDigits[b % kNumAlphaDigits];
      if (--left == 0) break;
    }
  }
}

std::string StringTk::IPV6ToStr(const in6_addr& addr) {
  char buf[46];
  if (inet_ntop(AF_INET6, &addr, buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

int64_t StringTk::IpStrToInt64(const std::string& ip) {
  in_addr v4;
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    return static_cast<int64_t>(static_cast<uint32_t>(inet_addr(ip.c_str())));
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    const uint8_t* b = v6.s6_addr;
    uint32_t part3 = (uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | b[11];
    uint32_t part4 = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    ZLOG_DBG(LogTopic::General, "IpStrToInt64 get ip_part_3={} ip_part_4={}", part3, part4);
    uint32_t v = part3 * 255u + part4 + 1u;
    return static_cast<int64_t>(v);
  }
  return -1;
}

// ---- validators ----

bool StringTk::DigitsWithinLimit(const std::string& digits, const std::string& limit) {
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;
}

bool StringTk::IsDigital(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigitChar(c)) return false;
  }
  return true;
}

namespace {
bool UnsignedWithin(const std::string& s, const char* limit) {
  if (!StringTk::IsDigital(s)) return false;
  return StringTk::DigitsWithinLimit(StringTk::RemoveLeadingZeros(s), limit);
}
}  // namespace

bool StringTk::IsValidUint8(const std::string& s) { return UnsignedWithin(s, "255"); }
bool StringTk::IsValidUint16(const std::string& s) { return UnsignedWithin(s, "65535"); }
bool StringTk::IsValidUint32(const std::string& s) { return UnsignedWithin(s, "4294967295"); }
bool StringTk::IsValidUint64(const std::string& s) { return UnsignedWithin(s, "18446744073709551615"); }

bool StringTk::IsValidInt16(const std::string& s) {
  if (s.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  std::string digits = s.substr(i);
  if (!IsDigital(digits)) return false;
  return DigitsWithinLimit(RemoveLeadingZeros(digits), negative ? "32768" : "32767");
}

bool StringTk::IsValidInt64(const std::string& s) {
  if (s.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '-') {
    negative = true;
    i = 1;
  } else if (!IsDigitChar(s[0])) {
    return false;
  }
  std::string digits = s.substr(i);
  if (!IsDigital(digits) || digits.size() > 19) return false;
  if (digits.size() < 19) return true;
  return digits <= (negative ? "9223372036854775808" : "9223372036854775807");
}

bool StringTk::IsValidInt32(const std::string& s) {
  if (!IsValidInt64(s)) return false;
  long long v = strtoll(s.c_str(), nullptr, 10);
  return v >= -2147483648LL && v <= 2147483647LL;
}

bool StringTk::IsValidDouble(const std::string& s) {
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) i = 1;
  std::string rest = s.substr(i);
  size_t dot = rest.find('.');
  std::string int_part = dot == std::string::npos ? rest : rest.substr(0, dot);
  std::string frac_part = dot == std::string::npos ? "" : rest.substr(dot + 1);
  if (!IsDigital(int_part)) return false;
  if (!frac_part.empty() && !IsDigital(frac_part)) return false;
  if (frac_part.size() > 15) return false;
  return DigitsWithinLimit(RemoveLeadingZeros(int_part), "9007199254740991");
}

bool StringTk::IsValidBool(const std::string& s) {
  static const char* const kWords[] = {"1", "y", "on", "yes", "true", "0", "n", "off", "no", "false"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  return false;
}

bool StringTk::IsValidUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t follow;
    if (c < 0x80) {
      follow = 0;
    } else if ((c & 0xE0) == 0xC0) {
      follow = 1;
    } else if ((c & 0xF0) == 0xE0) {
      follow = 2;
    } else if ((c & 0xF8) == 0xF0) {
      follow = 3;
    } else {
      return false;
    }
    if (i + follow >= s.size() && follow > 0) return false;
    for (size_t k = 1; k <= follow; k++) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if (cc < 0x80 || cc > 0xBF) return false;
    }
    i += follow + 1;
  }
  return true;
}

bool StringTk::IsValidPermission(const std::string& s) {
  if (s.size() != 3 && s.size() != 4) return false;
  for (char c : s) {
    if (c < '0' || c > '7') return false;
  }
  return true;
}

bool StringTk::IsValidIpv4(const char* s) {
  if (s == nullptr) return false;
  in_addr a;
  return inet_pton(AF_INET, s, &a) == 1;
}

bool StringTk::IsValidIpv6(const char* s) {
  if (s == nullptr) return false;
  in6_addr a;
  return inet_pton(AF_INET6, s, &a) == 1;
}

StringTk::Uint32Result StringTk::ToUint32(const std::string& s, uint32_t min, uint32_t max) {
  Uint32Result r;
  if (!IsValidUint32(s)) {
    r.msg = "Not a valid uint32";
    return r;
  }
  unsigned v = 0;
  sscanf(s.c_str(), "%u", &v);
  if (v < min || v > max) {
    r.msg = fmt::format("Out of range [{},{}]", min, max);
    return r;
  }
  r.value = v;
  r.ok = true;
  return r;
}
