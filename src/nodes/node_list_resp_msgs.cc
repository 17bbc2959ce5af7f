#include "nodes/node_list_resp_msgs.h"

#include "net/message/decoder.h"
#include "net/message/encoder.h"

namespace {

// Node count, a zero word, then the records. The decoder takes nothing from
// the count up front: each record consumes bytes, so a hostile count stops
// at the first record that does not fit.
void EncodeList(const NodeVec& list, uint16_t f, bool ipv6, bool sync, bool ver, Encoder& enc) {
  enc % static_cast<uint32_t>(list.size()) % uint32_t{0};
  for (const auto& n : list)
    Node::EncodeNode(*n, false, ipv6, sync, ver, f & 0x40, f & 0x20, f & 0x80, f & 0x100, f & 0x200, enc);
}

}  // namespace

void GetNodesRespMsg::EncodePayload(Encoder& enc) const {
  if (HasPrefix()) enc % prefixValue;
  uint16_t f = header.featureFlags;
  if (f & 0x8) {
    enc % compact_value;
    return;
  }
  EncodeList(GetNodeList(), f, f & 0x1, f & 0x2, f & 0x4, enc);
  enc % root_id % root_mirrored;
  if (f & 0x10) enc % trailing_flag;
}

bool GetNodesRespMsg::DecodePayload(const char* data, size_t length) {
  if (length > UINT32_MAX) return false;
  Decoder dec(data, static_cast<uint32_t>(length));
  if (HasPrefix()) dec % prefixValue;
  uint16_t f = header.featureFlags;
  nodes_to_send_ = nullptr;
  Node::DecodeVec(nodes, false, f & 0x1, f & 0x2, f & 0x4, f & 0x40, f & 0x20, f & 0x80, f & 0x100, f & 0x200,
                  dec);
  dec % root_id % root_mirrored;
  if (f & 0x10) dec % trailing_flag;
  return dec.Ok();
}

void GetVersionRespMsg::EncodePayload(Encoder& enc) const {
  if (HasPrefix()) enc % prefixValue;
  uint16_t f = header.featureFlags;
  // Only the first three selectors exist for this answer.
  EncodeList(GetNodeList(), 0, f & 0x1, f & 0x2, f & 0x4, enc);
}

bool GetVersionRespMsg::DecodePayload(const char* data, size_t length) {
  if (length > UINT32_MAX) return false;
  Decoder dec(data, static_cast<uint32_t>(length));
  if (HasPrefix()) dec % prefixValue;
  uint16_t f = header.featureFlags;
  nodes_to_send_ = nullptr;
  Node::DecodeVec(nodes, false, f & 0x1, f & 0x2, f & 0x4, false, false, false, false, false, dec);
  return dec.Ok();
}

void RegisterNodeListResponses(AbstractNetMessageFactory& factory) {
  factory.RegisterResponse(GetNodesRespMsg::kOpcode, &MakeNetMessage<GetNodesRespMsg>);
  factory.RegisterResponse(GetVersionRespMsg::kOpcode, &MakeNetMessage<GetVersionRespMsg>);
}
