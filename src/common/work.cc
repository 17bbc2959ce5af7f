#include "common/work.h"

#include <cctype>
#include <typeinfo>

std::string Work::StripTypeName(const char* mangled) {
  const char* p = mangled;
  if (*p == '*') p++;
  while (*p != '\0' && isdigit(static_cast<unsigned char>(*p))) p++;
  if (*p == '\0') return "-";
  return p;
}

std::string Work::ClassName() const { return StripTypeName(typeid(*this).name()); }

void Work::SetWorkInfo(const std::shared_ptr<WorkInfo>& info) {
  // The caller does not promise to keep this work alive while the record
  // runs, so the details are taken now; the class name comes from the type,
  // which outlives the work.
  std::string details = ToStr();
  {
    std::lock_guard<std::mutex> lk(info->mutex_);
    MarkRunningUnlocked(*info);
    info->work_ = nullptr;
    info->details_ = std::move(details);
  }
  work_info_ = info;
}

void Work::BindWorkInfo(const std::shared_ptr<WorkInfo>& info) {
  {
    std::lock_guard<std::mutex> lk(info->mutex_);
    MarkRunningUnlocked(*info);
    info->work_ = this;
  }
  work_info_ = info;
}

void Work::MarkRunningUnlocked(WorkInfo& info) const {
  info.work_type_ = &typeid(*this);
  info.op_named_ = false;
  if (!info.running_.load(std::memory_order_relaxed)) {
    info.start_time_.SetToNow();
    info.running_.store(true, std::memory_order_release);
  }
}

void Work::SetOpType(std::string_view op, const WorkMsg* msg, const WorkPeer& peer) {
  if (!work_info_) return;
  WorkInfo& info = *work_info_;
  std::lock_guard<std::mutex> lk(info.mutex_);
  info.op_type_.assign(op);
  info.op_named_ = true;
  info.msg_ = msg;
  info.peer_node_type_ = peer.node_type;
  info.peer_node_id_ = peer.node_id;
  info.peer_addr_ = IpAddr{};
  if (peer.addr.type == IpAddrType_V6) {
    info.peer_addr_ = peer.addr;
  } else {
    // IPv4, and the zero IPv4 address for a record without a usable family.
    info.peer_addr_.type = IpAddrType_V4;
    if (peer.addr.type == IpAddrType_V4) memcpy(info.peer_addr_.addr, peer.addr.addr, 4);
  }
  if (!info.running_.load(std::memory_order_relaxed)) {
    info.start_time_.SetToNow();
    info.running_.store(true, std::memory_order_release);
  }
}

void Work::SetInfoMsgNull() {
  if (!work_info_) return;
  std::lock_guard<std::mutex> lk(work_info_->mutex_);
  work_info_->msg_ = nullptr;
}
