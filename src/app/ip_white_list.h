// An IP white list: the addresses of the local NICs that may carry traffic,
// in order of preference, read from a file or a comma-separated text. Lives
// only for the start-up call that filters a NIC list; no lock.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "common/ip_addr.h"
#include "net/sock/nic_address.h"

class IPWhiteList {
 public:
  // `is_list`: `text` is a comma-separated list of addresses; otherwise the
  // path of a white-list file (a missing file or an empty path: no list; a
  // file that exists but cannot be read throws InvalidConfigException).
  // Texts that are not addresses are skipped.
  IPWhiteList(const std::string& text, bool is_list);

  // Without a list: only sorts. Otherwise keeps the NICs whose address is
  // listed, ranked by their entry's position, drops (and logs) the others,
  // then sorts by NetworkCard::NicAddrComp.
  void FilterAndSort(std::list<NicAddress>& nics, bool prefer_ipv6) const;

  bool empty() const { return entries_.empty(); }
  const std::vector<IpAddr>& entries() const { return entries_; }

 private:
  void Add(const std::string& text);
  std::vector<IpAddr> entries_;
};
