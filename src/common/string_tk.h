// Stateless text helpers: number texts in fixed printf formats, list splitting
// and joining, time texts, hex dumps, MD5, base64 and URI codecs, address texts,
// and the validators that check a text before anything converts it.
// Every member is static and may be called from any thread at the same time.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <limits>
#include <list>
#include <string>
#include <vector>

class StringTk {
 public:
  StringTk() = delete;

  // Number readers: never fail; what cannot be read gives 0.
  static int StrToInt(const char* s);
  static int StrToInt(const std::string& s) { return StrToInt(s.c_str()); }
  static unsigned StrToUInt(const char* s);
  static unsigned StrToUInt(const std::string& s) { return StrToUInt(s.c_str()); }
  static unsigned StrHexToUInt(const char* s);
  static unsigned StrHexToUInt(const std::string& s) { return StrHexToUInt(s.c_str()); }
  static unsigned StrOctalToUInt(const char* s);
  static unsigned StrOctalToUInt(const std::string& s) { return StrOctalToUInt(s.c_str()); }
  static int64_t StrToInt64(const char* s);
  static int64_t StrToInt64(const std::string& s) { return StrToInt64(s.c_str()); }
  static uint64_t StrToUInt64(const char* s);
  static uint64_t StrToUInt64(const std::string& s) { return StrToUInt64(s.c_str()); }
  static bool StrToBool(const char* s);
  static bool StrToBool(const std::string& s) { return StrToBool(s.c_str()); }
  static void StrToUInt16Vec(const std::string& s, std::vector<uint16_t>* out);

  // Number writers.
  static std::string IntToStr(int v);
  static std::string UIntToStr(unsigned v);
  static std::string UIntToHexStr(unsigned v);
  static std::string UInt16ToHexStr(uint16_t v);
  static std::string Int64ToStr(int64_t v);
  static std::string UInt64ToStr(uint64_t v);
  static std::string UInt64ToHexStr(uint64_t v);
  static std::string UInt64ToSortStr(uint64_t v);
  static std::string DoubleToStr(double v);
  static std::string DoubleToStr(double v, int precision);
  static std::string BoolToStr(bool v);
  static std::string UInt16VecToStr(const std::vector<uint16_t>* v);
  static std::string UInt16ListToStr(const std::list<uint16_t>* v);
  static std::string UInt8VecToStr(const std::vector<uint8_t>* v);
  static std::string StrVecToStr(const std::vector<std::string>* v);
  static std::string UInt64ToHumanStrDecimal(uint64_t v);

  // Text shaping.
  static void Strip(std::string& s);
  static std::string trim(const std::string& s);
  static void FindAndErase(std::string& s, const std::string& needle);
  static std::string RemoveLeadingZeros(const std::string& s);
  static std::string RemoveExtraZero(const std::string& s);
  static std::string EscapeComma(const std::string& s);
  static void SplitStringByDot(const std::string& s, std::string& first, std::string& second);
  static void explode(const std::string& s, char delimiter, std::list<std::string>* out);
  static void explode(const std::string& s, char delimiter, std::vector<std::string>* out);
  static void explodeEx(const std::string& s, char delimiter, bool trim, std::list<std::string>* out);
  static void explodeEx(const std::string& s, char delimiter, bool trim, std::vector<std::string>* out);
  static std::string implode(char delimiter, const std::list<std::string>& elements, bool trim);
  static int StrCaseCmp(const std::string& a, const std::string& b);
  static std::string UrlToIp(const std::string& url);

  // Time texts, in local time: "%b%d %X" and ".mmm".
  static std::string TimeToStr(int64_t seconds, uint64_t milliseconds);
  static std::string MonoTimeToStr(int64_t seconds, int64_t nanoseconds);
  static std::string TimespanToStr(int64_t seconds);

  // Encodings, digests and addresses.
  static std::string HexDumpBuffer(const void* buf, int64_t len);
  static void GetMD5(std::string& out, const void* data, size_t len);
  static std::string Base64Encode(const std::string& in);
  static std::string Base64EncodeWithoutPadding(const std::string& in);
  // Throws std::invalid_argument for a character outside the alphabet or a
  // dangling single character. Peer or S3 data goes through TryBase64Decode.
  static std::string Base64Decode(const std::string& in);
  // The same decoding without throwing: false (and `out` untouched) when the
  // text is not base64.
  [[nodiscard]] static bool TryBase64Decode(const std::string& in, std::string& out);
  static std::string URIEncode(const std::string& in);
  static std::string URIDecode(const std::string& in);
  // Appends `count` characters of [0-9A-Za-z] from the kernel's random source,
  // so the texts are fit for unique names and tokens.
  static void GenRandomAlphaDigitalStr(std::string& out, int count);
  static std::string IPV6ToStr(const in6_addr& addr);
  static int64_t IpStrToInt64(const std::string& ip);

  // Validators: none of them trims, so a space anywhere refuses a number.
  static bool IsDigital(const std::string& s);
  template <typename T>
  static bool IsValidNonnegativeNum(const std::string& s);
  static bool IsValidUint8(const std::string& s);
  static bool IsValidUint16(const std::string& s);
  static bool IsValidUint32(const std::string& s);
  static bool IsValidUint64(const std::string& s);
  static bool IsValidInt16(const std::string& s);
  static bool IsValidInt32(const std::string& s);
  static bool IsValidInt64(const std::string& s);
  static bool IsValidDouble(const std::string& s);
  static bool IsValidBool(const std::string& s);
  static bool IsValidUTF8(const std::string& s);
  static bool IsValidPermission(const std::string& s);
  static bool IsValidIpv4(const char* s);
  static bool IsValidIpv6(const char* s);

  struct Uint32Result {
    uint32_t value = 0;
    std::string msg;
    bool ok = false;
  };
  static Uint32Result ToUint32(const std::string& s, uint32_t min, uint32_t max);

  // Compares two digit texts without leading zeros as numbers: a shorter text
  // is smaller, equal lengths compare in character order.
  static bool DigitsWithinLimit(const std::string& digits, const std::string& limit);
};

template <typename T>
bool StringTk::IsValidNonnegativeNum(const std::string& s) {
  static_assert(std::numeric_limits<T>::is_integer);
  // Built once; the initialisation of a function-local static is thread safe.
  static const std::string max_text = std::to_string(std::numeric_limits<T>::max());
  if (!IsDigital(s)) return false;
  return DigitsWithinLimit(RemoveLeadingZeros(s), max_text);
}
