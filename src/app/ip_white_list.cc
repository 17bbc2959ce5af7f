#include "app/ip_white_list.h"

#include <unistd.h>

#include <cstring>

#include "common/config/i_common_config.h"
#include "common/logger.h"
#include "common/socket_tk.h"
#include "common/string_tk.h"
#include "nic/network_card.h"

namespace {

bool SameAddress(const IpAddr& a, const IpAddr& b) {
  if (a.type != b.type) return false;
  if (a.type == IpAddrType_V4) return std::memcmp(a.addr, b.addr, 4) == 0;
  if (a.type == IpAddrType_V6) return std::memcmp(a.addr, b.addr, 16) == 0;
  return false;
}

}  // namespace

IPWhiteList::IPWhiteList(const std::string& text, bool is_list) {
  if (is_list) {
    std::vector<std::string> parts;
    StringTk::explode(text, ',', &parts);
    for (const std::string& p : parts) Add(StringTk::trim(p));
    return;
  }
  if (text.empty() || access(text.c_str(), F_OK) != 0) return;
  std::list<std::string> lines;
  ICommonConfig::LoadFileToStrings(text.c_str(), lines);
  for (const std::string& l : lines) Add(l);
}

void IPWhiteList::Add(const std::string& text) {
  IpAddr addr;
  if (!text.empty() && SocketTk::IpstrToAddr(text, &addr)) entries_.push_back(addr);
}

void IPWhiteList::FilterAndSort(std::list<NicAddress>& nics, bool prefer_ipv6) const {
  if (!entries_.empty()) {
    for (auto it = nics.begin(); it != nics.end();) {
      size_t pos = 0;
      while (pos < entries_.size() && !SameAddress(entries_[pos], it->ip)) pos++;
      if (pos < entries_.size()) {
        it->rank = static_cast<int32_t>(pos);
        ++it;
        continue;
      }
      ZLOG_INFO(LogTopic::General, "Nic(name={} type={} ip={}) is disabled by ip whitelist", it->name,
                it->TypeToStr(), NetworkCard::AddrText(it->ip));
      it = nics.erase(it);
    }
  }
  nics.sort(NetworkCard::NicAddrComp(prefer_ipv6));
}
