// The process's waiting room for UDP acknowledgements: a sender registers
// the ack ids it waits for, the thread that handles an AckMsg reports each
// arrival, and the sender wakes when all have come. The application owns one
// for the life of the process and shares it with every UDP server. Any
// thread; lock order: the cache mutex, then a send's notification mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/ip_addr.h"
#include "common/log_rate_limit.h"

class DatagramPeer;

// One awaited acknowledgement: its id, the node it was sent to (borrowed for
// the send), and that node's addresses, from which alone it counts.
struct WaitAck {
  std::string ack_id;
  const DatagramPeer* node = nullptr;
  std::vector<IpAddr> addrs;
};

using WaitAckMap = std::map<std::string, WaitAck>;

// One per acknowledged send, owned by the sender.
struct WaitAckNotification {
  std::mutex mutex;
  std::condition_variable cond;
};

struct AckEntry {
  std::string ack_id;
  WaitAckMap* waits = nullptr;
  WaitAckMap* acked = nullptr;
  WaitAckNotification* notification = nullptr;
};

class AckCache {
 public:
  AckCache() = default;
  AckCache(const AckCache&) = delete;
  AckCache& operator=(const AckCache&) = delete;

  // Registers every id of `waits`; an id registered already keeps its entry.
  void RegWaitAcks(WaitAckMap* waits, WaitAckMap* acked, WaitAckNotification* notification);
  // Waits up to `timeout_ms` for `waits` to empty; true when it has.
  bool WaitForAckCompletion(WaitAckMap* waits, WaitAckNotification* notification, int timeout_ms);
  // Records an arrived acknowledgement sent from `from`. It counts only when
  // `from` is an address of the node the id was sent to; true when it did.
  // Unknown ids (late, duplicate, foreign) are ignored.
  bool ReceivedAck(const std::string& ack_id, const IpAddr& from);
  // Removes the registrations of the ids still in `waits`.
  void UnregWaitAcks(WaitAckMap* waits);

  size_t NumEntries();

  // The same host, whatever the IPv4 form (plain or IPv4-mapped IPv6); the
  // scope id is not compared.
  static bool SameHost(const IpAddr& a, const IpAddr& b);

 private:
  std::mutex mutex_;
  std::map<std::string, AckEntry> entries_;
  // The lines about forged acks, which a forger sends as fast as it likes;
  // per cache, so one cache's forger does not silence another's.
  LogRateLimit forged_log_{LogRateLimit::kPeerIntervalMs, LogRateLimit::kPeerBurst};
};
