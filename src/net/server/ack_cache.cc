#include "net/server/ack_cache.h"

#include <chrono>
#include <cstring>

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "common/socket_tk.h"

bool AckCache::SameHost(const IpAddr& a, const IpAddr& b) {
  IpAddr x = a.Unmapped();
  IpAddr y = b.Unmapped();
  if (x.type != y.type || !x.IsValid()) return false;
  return memcmp(x.addr, y.addr, x.type == IpAddrType_V4 ? 4 : 16) == 0;
}

void AckCache::RegWaitAcks(WaitAckMap* waits, WaitAckMap* acked, WaitAckNotification* notification) {
  std::lock_guard<std::mutex> lk(mutex_);
  for (auto& [id, wait] : *waits) entries_.emplace(id, AckEntry{id, waits, acked, notification});
}

bool AckCache::WaitForAckCompletion(WaitAckMap* waits, WaitAckNotification* notification, int timeout_ms) {
  std::unique_lock<std::mutex> lk(notification->mutex);
  // The predicate keeps a spurious wake-up from ending the pass early and
  // costing one of the sender's attempts.
  return notification->cond.wait_for(lk, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                                     [waits] { return waits->empty(); });
}

bool AckCache::ReceivedAck(const std::string& ack_id, const IpAddr& from) {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = entries_.find(ack_id);
  if (it == entries_.end()) return false;
  AckEntry& entry = it->second;
  bool counted = false;
  {
    std::lock_guard<std::mutex> nlk(entry.notification->mutex);
    auto w = entry.waits->find(ack_id);
    if (w != entry.waits->end()) {
      bool from_node = false;
      for (const IpAddr& a : w->second.addrs) from_node = from_node || SameHost(a, from);
      if (!from_node) {
        // Kept registered: the node's own acknowledgement must still count.
        ZLOG_THROUGH(forged_log_, LogTopic::General, LogWarn,
                     "Ignored ack from an address not of its node. ack={} from={}", ack_id,
                     SocketTk::IpAddrToStr(from));
        return false;
      }
      (*entry.acked)[ack_id] = w->second;
      entry.waits->erase(w);
      counted = true;
      if (entry.waits->empty()) entry.notification->cond.notify_all();
    }
  }
  entries_.erase(it);
  return counted;
}

void AckCache::UnregWaitAcks(WaitAckMap* waits) {
  std::lock_guard<std::mutex> lk(mutex_);
  for (auto& [id, wait] : *waits) {
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.waits == waits) entries_.erase(it);
  }
}

size_t AckCache::NumEntries() {
  std::lock_guard<std::mutex> lk(mutex_);
  return entries_.size();
}
