#include "net/server/server_host.h"

#include <algorithm>
#include <mutex>

#include "common/logger.h"
#include "net/server/tcp_server_v2.h"

void ServerHost::AddListener(TCPServerV2* l) {
  std::unique_lock<std::shared_mutex> lk(listeners_lock_);
  listeners_.push_back(l);
}

void ServerHost::RemoveListener(TCPServerV2* l) {
  std::unique_lock<std::shared_mutex> lk(listeners_lock_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
}

ServerHost::ListenerRef ServerHost::GetStatefulMsgSvrByFD(int) {
  std::shared_lock<std::shared_mutex> lk(listeners_lock_);
  if (listeners_.empty()) return {};
  TCPServerV2* l = listeners_[NextPosition() % listeners_.size()];
  return ListenerRef(std::move(lk), l);
}

// The position is advanced before it is used: the first hand-out after the
// start goes to the listener at position 1.
uint64_t ServerHost::NextPosition() { return rotation_.fetch_add(1, std::memory_order_relaxed) + 1; }

size_t ServerHost::NumListeners() const {
  std::shared_lock<std::shared_mutex> lk(listeners_lock_);
  return listeners_.size();
}

bool ServerHost::GiveBack(Socket* sock) {
  std::shared_lock<std::shared_mutex> lk(listeners_lock_);
  for (size_t i = 0; i < listeners_.size(); i++) {
    if (listeners_[NextPosition() % listeners_.size()]->ReArm(sock)) return true;
  }
  return false;
}

void ServerHost::ReportModuleFailure(std::exception& e) { Thread::HandleRunException(app_, e); }

void ServerHost::set_queues(std::shared_ptr<MultiWorkQueue> control,
                            const std::map<uint16_t, OsdQueueMap>& requests, OsdQueueMap unlink,
                            OsdQueueMap s3_get, OsdQueueMap s3_put, OsdQueueMap s3_unlink) {
  control_queue_ = std::move(control);
  work_queue_sets_ = std::map<int, OsdQueueMap>(requests.begin(), requests.end());
  unlink_queues_ = std::move(unlink);
  s3_get_queues_ = std::move(s3_get);
  s3_put_queues_ = std::move(s3_put);
  s3_unlink_queues_ = std::move(s3_unlink);
}
