#include "net/sock/nic_address.h"

#include <string>

#include "common/socket_tk.h"

std::string NicAddress::ToStr() const {
  const std::string addr = ip.IsValid() ? SocketTk::IpAddrToStr(ip) : std::string("UnknownAddrType");
  const uint32_t st = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(state)).load(std::memory_order_relaxed);
  return "(ip=" + addr + " type=" + TypeToStr() + " state=" + (st == 0 ? "up" : "down") +
         " scope=" + std::to_string(scope) + " mark=" + std::to_string(mark) +
         " metric=" + std::to_string(metric) + ")";
}
