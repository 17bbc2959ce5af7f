#include "common/work_info.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "common/work.h"

std::string WorkInfo::NodeTypeName(uint32_t type) {
  switch (type) {
    case 1: return "mds";
    case 2: return "oss";
    case 3: return "client";
    case 4: return "mgr";
    case 5: return "agent";
    default: return std::to_string(type);
  }
}

std::string WorkInfo::AddrText(const IpAddr& addr) {
  const uint8_t* b = addr.addr;
  if (addr.type == IpAddrType_V4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  if (addr.type != IpAddrType_V6) return "UnknownAddrType";
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10 && mapped; i++) mapped = b[i] == 0;
  if (mapped) return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, b, buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

bool WorkInfo::GetInfo(std::string& worker_name, std::string& op_type, std::string& details, TimeFine& start_time,
                       std::string& client) {
  if (!running()) return false;
  std::lock_guard<std::mutex> lk(mutex_);
  // The worker may have finished between the check and the lock.
  if (!running()) return false;
  worker_name = worker_name_;
  if (op_named_ || work_type_ == nullptr) {
    op_type = op_type_;
  } else {
    op_type = Work::StripTypeName(work_type_->name());
  }
  if (msg_ != nullptr) {
    details = msg_->ToStr();
    client = fmt::format("{}.{}.{}", NodeTypeName(peer_node_type_), peer_node_id_, AddrText(peer_addr_));
  } else if (work_ != nullptr) {
    details = work_->ToStr();
  } else {
    details = details_;
  }
  start_time = start_time_;
  return true;
}
