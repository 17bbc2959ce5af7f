#include "net/server/net_filter.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "common/logger.h"
#include "common/socket_tk.h"
#include "common/string_tk.h"

namespace {

bool IsMappedV4(const IpAddr& a) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return a.type == IpAddrType_V6 && memcmp(a.addr, kPrefix, sizeof(kPrefix)) == 0;
}

uint32_t Word(const uint8_t* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return ntohl(w);
}

bool PrefixEqual32(uint32_t a, uint32_t b, unsigned bits) {
  if (bits == 0) return true;
  uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
  return (a & mask) == (b & mask);
}

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

void NetFilter::ParsefilterList(const std::list<std::string>& lines) {
  entries_.clear();
  entries_.reserve(lines.size());
  for (const auto& line : lines) {
    std::vector<std::string> parts;
    StringTk::explode(line, '/', &parts);
    if (parts.size() != 2) continue;
    Entry e;
    if (!SocketTk::IpstrToAddr(parts[0], &e.net)) continue;
    e.net.scope_id = -1;
    // A prefix that is not a small decimal cannot be meant; neither can one
    // wider than the address, which would shift past the address width.
    unsigned prefix = AllDigits(parts[1]) ? StringTk::StrToUInt(parts[1]) : 1000;
    unsigned width = e.net.type == IpAddrType_V6 ? 128 : 32;
    if (prefix > width) {
      ZLOG_WARN(LogTopic::General, "Ignoring filter entry with a prefix wider than its address. line={}", line);
      continue;
    }
    e.prefix = static_cast<uint8_t>(prefix);
    entries_.push_back(e);
  }
}

bool NetFilter::IsContained(IpAddr addr) const {
  if (SocketTk::IsLoopbackAddr(addr)) return true;
  for (const auto& e : entries_) {
    if (addr.type == IpAddrType_V4 || (IsMappedV4(addr) && e.net.type == IpAddrType_V4)) {
      if (e.net.type != IpAddrType_V4) continue;
      const uint8_t* a = addr.type == IpAddrType_V4 ? addr.addr : addr.addr + 12;
      if (PrefixEqual32(Word(a), Word(e.net.addr), e.prefix)) return true;
      continue;
    }
    if (addr.type != IpAddrType_V6 || e.net.type != IpAddrType_V6) continue;
    unsigned whole = e.prefix / 32;
    bool eq = true;
    for (unsigned i = 0; i < whole && eq; i++) eq = Word(addr.addr + 4 * i) == Word(e.net.addr + 4 * i);
    if (!eq) continue;
    unsigned rest = e.prefix % 32;
    if (rest == 0 || PrefixEqual32(Word(addr.addr + 4 * whole), Word(e.net.addr + 4 * whole), rest)) return true;
  }
  return false;
}
