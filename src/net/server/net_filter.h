// A list of subnets (address and prefix length) with a membership test: the
// subnet filter, the TCP-only filter and the client-network tables. Built at
// start-up, then only read: IsContained may run on any thread.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/ip_addr.h"

class NetFilter {
 public:
  struct Entry {
    IpAddr net;
    uint8_t prefix = 0;
  };

  // Replaces the entries by those parsed from "address/prefix" lines. Lines
  // of another form, with an address that does not parse, or with a prefix
  // wider than the address (32 for IPv4, 128 for IPv6), are skipped; the
  // last kind with a WARN, since it can only be a typo in the file.
  void ParsefilterList(const std::list<std::string>& lines);
  // Loopback addresses are always contained.
  bool IsContained(IpAddr addr) const;

  size_t GetNumFilterEntries() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};
