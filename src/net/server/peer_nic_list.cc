#include "net/server/peer_nic_list.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>

int64_t PeerNicList::RealtimeNowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool PeerNicList::IsUnreachable(const NicAddress* nic, const NicAddress* local) const {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = marks_.find(nic);
  return it != marks_.end() && it->second.count(local) != 0;
}

void PeerNicList::AddUnreachable(const NicAddress* nic, const NicAddress* local) {
  std::lock_guard<std::mutex> lk(lock_);
  marks_[nic].emplace(local, RealtimeNowNs());
}

void PeerNicList::DeleteUnreachable(const NicAddress* nic, const NicAddress* local) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = marks_.find(nic);
  if (it == marks_.end()) return;
  it->second.erase(local);
  if (it->second.empty()) marks_.erase(it);
}

PeerNicList::Marks PeerNicList::GetMarks(const NicAddress* nic) const {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = marks_.find(nic);
  return it == marks_.end() ? Marks() : it->second;
}

size_t PeerNicList::AddMarks(const NicAddress* nic, const Marks& marks) {
  if (marks.empty()) return 0;
  std::lock_guard<std::mutex> lk(lock_);
  auto& m = marks_[nic];
  for (const auto& [local, t] : marks) m.emplace(local, t);
  return marks.size();
}

void PeerNicList::ClearMarks(const NicAddress* nic) {
  std::lock_guard<std::mutex> lk(lock_);
  marks_.erase(nic);
}

bool SameIp(const IpAddr& a, const IpAddr& b) {
  auto fam = [](const IpAddr& x) { return x.type == IpAddrType_V6 ? IpAddrType_V6 : IpAddrType_V4; };
  if (fam(a) != fam(b)) return false;
  if (fam(a) == IpAddrType_V6) return std::memcmp(a.addr, b.addr, 16) == 0;
  static const uint8_t kZero[4] = {};
  const uint8_t* pa = a.type == IpAddrType_V4 ? a.addr : kZero;
  const uint8_t* pb = b.type == IpAddrType_V4 ? b.addr : kZero;
  return std::memcmp(pa, pb, 4) == 0;
}

bool SameNic(const NicAddress& a, const NicAddress& b) { return a.nic_type == b.nic_type && SameIp(a.ip, b.ip); }

uint32_t NicStateOf(const NicAddress& nic) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(nic.state)).load(std::memory_order_relaxed);
}

void SetNicState(NicAddress& nic, uint32_t state) {
  std::atomic_ref<uint32_t>(nic.state).store(state, std::memory_order_relaxed);
}

uint32_t NicProtocolOf(const NicAddress& nic) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(nic.link_layer)).load(std::memory_order_relaxed);
}

void SetNicProtocol(NicAddress& nic, uint32_t protocol) {
  std::atomic_ref<uint32_t>(nic.link_layer).store(protocol, std::memory_order_relaxed);
}

namespace {

std::mutex& RecordLock(const NicAddress* nic) {
  static std::mutex locks[16];
  return locks[(reinterpret_cast<uintptr_t>(nic) >> 6) % 16];
}

}  // namespace

void SetNicStateAndTime(NicAddress& nic, uint32_t state, int64_t now_ms) {
  std::lock_guard<std::mutex> lk(RecordLock(&nic));
  SetNicState(nic, state);
  std::atomic_ref<int64_t>(nic.stamp_ms).store(now_ms, std::memory_order_relaxed);
}

uint32_t NicStateAndTime(const NicAddress& nic, int64_t* stamp_ms) {
  std::lock_guard<std::mutex> lk(RecordLock(&nic));
  *stamp_ms = std::atomic_ref<int64_t>(const_cast<int64_t&>(nic.stamp_ms)).load(std::memory_order_relaxed);
  return NicStateOf(nic);
}
