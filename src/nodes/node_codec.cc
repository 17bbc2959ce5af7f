// The node record of the mgr's node lists. Field order (little-endian):
//   feature BitStore | name (string, align 4) | [main NIC list] | [sync NIC
//   list] | u32 version code | [version text, align 1] | u32 id | u16 udp |
//   u16 tcp | u8 type | [2 client strings] | [string, u32, string] | zero
//   padding to a multiple of 8 from the record's start.
// A list is u32 count, u32 reserved, then the records.
#include <mutex>
#include <utility>

#include "net/message/catalogue/nic_address_codec.h"
#include "net/message/decoder.h"
#include "net/message/enc_dec.h"
#include "net/message/encoder.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"

namespace {

uint32_t MainFormat(bool ipv6, bool nic_states, bool nic_link_layer) {
  uint32_t fmt = ipv6 ? NicAddressFormat_Extended : NicAddressFormat_Ipv4Only;
  if (nic_states) fmt |= NicAddressFormat_State;
  if (nic_link_layer) fmt |= NicAddressFormat_LinkLayer;
  return fmt;
}

uint32_t SyncFormat(bool nic_states, bool nic_link_layer) { return MainFormat(true, nic_states, nic_link_layer); }

}  // namespace

void Node::EncodeNode(Node& node, bool full_nics, bool ipv6, bool sync_nics, bool version_info, bool client_attrs,
                      bool no_nics, bool nic_states, bool nic_link_layer, bool client_ident, Encoder& enc) {
  uint32_t fmt = MainFormat(ipv6, nic_states, nic_link_layer);
  uint32_t start = enc.length();
  std::list<NicAddress> main = node.conn_pool ? node.conn_pool->nic_list() : std::list<NicAddress>();
  if (!ipv6) main = NicListIpv4Only(main);
  BitStore flags = node.GetFeatureFlags();
  flags.Encode(enc);
  enc % encdec::Str(std::as_const(node.name), 4);
  if (!no_nics) {
    if (full_nics) {
      std::list<NicAddress> all = node.conn_pool ? node.conn_pool->nic_list() : std::list<NicAddress>();
      EncodeNicList(fmt | NicAddressFormat_Tagged, all, enc);
    } else {
      EncodeNicList(fmt, main, enc);
    }
    if (sync_nics) {
      std::list<NicAddress> sync = node.sync_pool ? node.sync_pool->nic_list() : std::list<NicAddress>();
      EncodeNicList(SyncFormat(nic_states, nic_link_layer), sync, enc);
    }
  }
  uint32_t vcode;
  std::string vtext;
  {
    std::lock_guard<std::mutex> lk(node.mutex);
    vcode = node.version_code;
    vtext = node.version_text;
  }
  enc % vcode;
  if (version_info) enc % encdec::Str(std::as_const(vtext), 1);
  uint16_t tcp = node.port_tcp();
  uint16_t udp = node.GetPortUdp();
  enc % node.num_id % udp % tcp % static_cast<uint8_t>(node.type);
  if (client_attrs)
    enc % encdec::Str(std::as_const(node.client_attr1), 1) % encdec::Str(std::as_const(node.client_attr2), 1);
  if (client_ident)
    enc % encdec::Str(std::as_const(node.client_attr3), 1) % node.client_attr4 %
        encdec::Str(std::as_const(node.client_uuid), 1);
  enc.PadFrom(start, 8);
}

Decoder& Node::DecodeVec(std::vector<std::shared_ptr<Node>>& out, bool, bool ipv6, bool sync_nics,
                         bool version_info, bool client_attrs, bool no_nics, bool nic_states, bool nic_link_layer,
                         bool client_ident, Decoder& dec) {
  uint32_t count = 0, reserved = 0;
  dec % count % reserved;
  if (dec.Failed()) return dec;
  out.clear();
  uint32_t fmt = MainFormat(ipv6, nic_states, nic_link_layer);
  // No room is reserved from the count: every record consumes bytes, so a
  // hostile count ends at the first record that does not fit.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t start = dec.position();
    BitStore flags;
    flags.Decode(dec);
    std::string name;
    dec % encdec::Str(name, 4);
    std::list<NicAddress> main, sync;
    if (!no_nics) {
      DecodeNicList(fmt, dec, main);
      if (sync_nics) DecodeNicList(SyncFormat(nic_states, nic_link_layer), dec, sync);
    }
    uint32_t vcode = 0, id = 0;
    std::string vtext;
    uint16_t udp = 0, tcp = 0;
    uint8_t type = 0;
    dec % vcode;
    if (version_info) dec % encdec::Str(vtext, 1);
    dec % id % udp % tcp % type;
    std::string a1, a2, a3, uuid;
    uint32_t a4 = 0;
    if (client_attrs) dec % encdec::Str(a1, 1) % encdec::Str(a2, 1);
    if (client_ident) dec % encdec::Str(a3, 1) % a4 % encdec::Str(uuid, 1);
    if (dec.Failed()) break;
    auto node = std::make_shared<Node>(name, id, udp, tcp, main, sync_nics ? &sync : nullptr);
    node->type = static_cast<NodeType>(type);
    {
      std::lock_guard<std::mutex> lk(node->mutex);
      node->version_code = vcode;
      node->version_text = vtext;
    }
    node->SetFeatureFlags(&flags);
    if (client_attrs) {
      node->client_attr1 = a1;
      node->client_attr2 = a2;
    }
    if (client_ident) {
      node->client_attr3 = a3;
      node->client_attr4 = a4;
      node->client_uuid = uuid;
    }
    out.push_back(std::move(node));
    dec.PadFrom(start, 8);
  }
  return dec;
}
