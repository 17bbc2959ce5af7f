#include "cluster/sync/heartbeat_msg.h"

#include "net/message/catalogue/nic_address_codec.h"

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

void HeartbeatMsg::EncodePayload(Encoder& enc) const {
  const uint16_t f = header.featureFlags;
  features->Encode(enc);
  enc % u64_1 % u64_2 % node_type % version_number;
  if ((f & kVersionInfo) != 0) enc % encdec::Str(version_text, 1);
  enc % encdec::Str(node_name, 1);
  enc % encdec::View(ack_id, ack_id_len, 4);
  enc % node_id % u32_1 % static_cast<uint8_t>(bool_1 ? 1 : 0) % static_cast<uint8_t>(is_master ? 1 : 0);
  enc % port_udp % port_tcp;
  // Without the IPv6 bit the IPv4-only form cannot carry other addresses;
  // the codec leaves them out of the list and its count.
  EncodeNicList(MainNicFormat(), nics, enc);
  if ((f & kSyncNics) != 0) EncodeNicList(SyncNicFormat(), sync_nics, enc);
}

bool HeartbeatMsg::DecodePayload(const char* data, size_t length) {
  if (length > UINT32_MAX) return false;
  Decoder dec(data, static_cast<uint32_t>(length));
  const uint16_t f = header.featureFlags;
  own_features.Decode(dec);
  features = &own_features;
  uint8_t b1 = 0, master = 0;
  dec % u64_1 % u64_2 % node_type % version_number;
  if ((f & kVersionInfo) != 0) dec % encdec::Str(version_text, 1);
  dec % encdec::Str(node_name, 1);
  dec % encdec::View(ack_id, ack_id_len, 4);
  dec % node_id % u32_1 % b1 % master % port_udp % port_tcp;
  bool_1 = b1 != 0;
  is_master = master != 0;
  std::list<NicAddress> main, sync;
  DecodeNicList(MainNicFormat(), dec, main);
  if ((f & kSyncNics) != 0) DecodeNicList(SyncNicFormat(), dec, sync);
  if ((f & kTwoStrings) != 0) dec % encdec::Str(ext_str_1, 1) % encdec::Str(ext_str_2, 1);
  if ((f & kStringAndU32) != 0) dec % encdec::Str(ext_str_3, 1) % ext_u32;
  if (!dec.Ok()) return false;
  nics.swap(main);
  sync_nics.swap(sync);
  return true;
}
