// A pool's copy of a peer's NIC list together with the unreachable marks of
// its entries: for each peer NIC, the local NICs (null: no particular one)
// from which connecting to it failed, with the wall-clock time of the first
// failure. The list itself is immutable once published (NIC states change
// through atomic access); the marks are guarded by the list's own lock, which
// is taken after a pool mutex and never together with another list's lock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include "net/sock/nic_address.h"

class PeerNicList : public std::list<NicAddress> {
 public:
  using Marks = std::map<const NicAddress*, int64_t>;

  PeerNicList() = default;
  explicit PeerNicList(const std::list<NicAddress>& nics) : std::list<NicAddress>(nics) {}

  bool IsUnreachable(const NicAddress* nic, const NicAddress* local) const;
  // Keeps the time of the first marking when the pair is marked already.
  void AddUnreachable(const NicAddress* nic, const NicAddress* local);
  void DeleteUnreachable(const NicAddress* nic, const NicAddress* local);
  Marks GetMarks(const NicAddress* nic) const;
  // Adds marks (keeping existing first times); answers how many were given.
  size_t AddMarks(const NicAddress* nic, const Marks& marks);
  void ClearMarks(const NicAddress* nic);

  // Wall clock in nanoseconds, the time stamp of a mark.
  static int64_t RealtimeNowNs();

 private:
  mutable std::mutex lock_;
  std::map<const NicAddress*, Marks> marks_;
};

// NIC identity: same kind, same family and the same 4 or 16 address bytes.
bool SameNic(const NicAddress& a, const NicAddress& b);
// Address equality by family and 4 or 16 bytes; other families compare as
// the IPv4 address 0.
bool SameIp(const IpAddr& a, const IpAddr& b);
// Atomic access to a shared record's state (0 up, 1 down).
uint32_t NicStateOf(const NicAddress& nic);
void SetNicState(NicAddress& nic, uint32_t state);
// A record's state and the time of its last change (`stamp_ms`, coarse
// monotonic milliseconds), changed together under the record's lock (one
// of a few shared locks picked by the record's address). Readers of the
// state alone use NicStateOf.
void SetNicStateAndTime(NicAddress& nic, uint32_t state, int64_t now_ms);
// The state and its time, read together.
uint32_t NicStateAndTime(const NicAddress& nic, int64_t* stamp_ms);
// Atomic access to a shared record's link protocol (0 none, 1 ib, 2 roce).
uint32_t NicProtocolOf(const NicAddress& nic);
void SetNicProtocol(NicAddress& nic, uint32_t protocol);
