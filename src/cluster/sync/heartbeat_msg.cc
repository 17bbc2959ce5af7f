#include "cluster/sync/heartbeat_msg.h"

uint32_t HeartbeatMsg::MainNicFormat() const {
  const uint16_t f = header.featureFlags;
  uint32_t fmt = (f & kIpv6) != 0 ? NicAddressFormat_Extended : NicAddressFormat_Ipv4Only;
  if ((f & kNicStates) != 0) fmt |= NicAddressFormat_State;
  if ((f & kNicLinkLayer) != 0) fmt |= NicAddressFormat_LinkLayer;
  return fmt;
}

uint32_t HeartbeatMsg::SyncNicFormat() const {
  const uint16_t f = header.featureFlags;
  uint32_t fmt = NicAddressFormat_Extended;
  if ((f & kNicStates) != 0) fmt |= NicAddressFormat_State;
  if ((f & kNicLinkLayer) != 0) fmt |= NicAddressFormat_LinkLayer;
  return fmt;
}
