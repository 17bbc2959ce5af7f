// The heartbeat record (1020) that describes one cluster node, in both
// directions, and the heartbeat request (1019 lives in net/message). One
// field list (Encode below) is walked for writing and for reading, so the
// header feature bits select the same optional fields in both directions:
// what a record decodes, it writes back. A message object is used by one
// thread at a time.
//   payload: features (BitStore) | u64 | u64 | u32 node type | u32 version |
//            [version text, 0x08] | node name | ack id (padded to 4) |
//            u32 node id | u32 | u8 | u8 is_master | u16 udp | u16 tcp |
//            NIC list | [sync NIC list, 0x04] | [2 strings, 0x10] |
//            [string, u32, 0x80]
//   strings: u32 length, bytes, NUL. NIC records: net/message/catalogue/nic_address_codec.h.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "common/bit_store.h"
#include "net/message/acknowledgeable_msg.h"
#include "net/message/catalogue/nic_address_codec.h"
#include "net/message/op_codes.h"
#include "net/sock/nic_address.h"

class HeartbeatMsg : public AcknowledgeableMsgEncDec<HeartbeatMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kHeartbeat;
  static constexpr uint16_t kIpv6 = 0x02;
  static constexpr uint16_t kSyncNics = 0x04;
  static constexpr uint16_t kVersionInfo = 0x08;
  static constexpr uint16_t kTwoStrings = 0x10;
  static constexpr uint16_t kNicStates = 0x20;
  static constexpr uint16_t kNicLinkLayer = 0x40;
  static constexpr uint16_t kStringAndU32 = 0x80;
  // The registration's header bits: IPv6, sync NICs, version, NIC states
  // and link layer.
  static constexpr uint16_t kRegistrationFeatures = 0x6e;
  static constexpr uint32_t kVersionNumber = 0x04070300;

  HeartbeatMsg() : AcknowledgeableMsgEncDec(kOpcode) { own_features.SetSize(32); }

  uint16_t GetFeatureMask() const override { return 0xff; }
  void RemoveIpv6Flag() override { header.featureFlags &= static_cast<uint16_t>(~kIpv6); }
  void RemoveSyncNicFlag() override { header.featureFlags &= static_cast<uint16_t>(~kSyncNics); }
  void RemoveVersionInfo() override { header.featureFlags &= static_cast<uint16_t>(~kVersionInfo); }

  // NIC record formats of the two lists under the current header bits.
  uint32_t MainNicFormat() const;
  uint32_t SyncNicFormat() const;

  std::string node_name;
  uint32_t node_type = 0;
  uint32_t version_number = 0;
  std::string version_text;
  uint32_t node_id = 0;
  uint32_t u32_1 = 0;
  bool bool_1 = false;
  bool is_master = false;
  uint64_t u64_1 = 0;
  uint64_t u64_2 = 0;
  uint16_t port_udp = 0;
  uint16_t port_tcp = 0;
  std::string ext_str_1, ext_str_2, ext_str_3;
  uint32_t ext_u32 = 0;
  // The flags to send; after decoding it points at own_features.
  const BitStore* features = &own_features;
  std::list<NicAddress> nics;
  std::list<NicAddress> sync_nics;
  BitStore own_features;

  // The payload's field list, for an Encoder (const message) and a Decoder.
  // Without the IPv6 bit the IPv4-only NIC form cannot carry other
  // addresses: the list codec leaves them out of the records and the count.
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    const uint16_t f = m->header.featureFlags;
    CodeFeatures(m, c);
    c % m->u64_1 % m->u64_2 % m->node_type % m->version_number;
    if ((f & kVersionInfo) != 0) c % encdec::Str(m->version_text, 1);
    c % encdec::Str(m->node_name, 1);
    c % encdec::View(m->ack_id, m->ack_id_len, 4);
    c % m->node_id % m->u32_1 % m->bool_1 % m->is_master % m->port_udp % m->port_tcp;
    CodeNics(m->MainNicFormat(), m->nics, c);
    if ((f & kSyncNics) != 0) CodeNics(m->SyncNicFormat(), m->sync_nics, c);
    if ((f & kTwoStrings) != 0) c % encdec::Str(m->ext_str_1, 1) % encdec::Str(m->ext_str_2, 1);
    if ((f & kStringAndU32) != 0) c % encdec::Str(m->ext_str_3, 1) % m->ext_u32;
  }

 private:
  // The two fields whose in-memory form differs between the directions: the
  // flags are sent from `features` and decoded into the message's own set.
  static void CodeFeatures(const HeartbeatMsg* m, Encoder& enc) { m->features->Encode(enc); }
  static void CodeFeatures(HeartbeatMsg* m, Decoder& dec) {
    m->own_features.Decode(dec);
    m->features = &m->own_features;
  }
  static void CodeNics(uint32_t fmt, const std::list<NicAddress>& nics, Encoder& enc) {
    EncodeNicList(fmt, nics, enc);
  }
  static void CodeNics(uint32_t fmt, std::list<NicAddress>& nics, Decoder& dec) { DecodeNicList(fmt, dec, nics); }
};
