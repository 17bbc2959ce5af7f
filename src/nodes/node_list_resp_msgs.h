// The mgr's answers that carry node lists: the cluster node download
// (GetNodesRespMsg) and the version answer (GetVersionRespMsg). An answer
// built for sending points at the sender's node vector; a decoded one owns
// its own. Same threading as NetMessage: one thread per object.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/message/abstract_net_message_factory.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"

using NodeVec = std::vector<std::shared_ptr<Node>>;

class GetNodesRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetNodesResp;
  GetNodesRespMsg() : NetMessage(kOpcode) {}
  // For sending: `to_send` must outlive the encoding.
  GetNodesRespMsg(const NodeVec* to_send, uint32_t root, bool mirrored)
      : NetMessage(kOpcode), root_id(root), root_mirrored(mirrored), nodes_to_send_(to_send) {}

  uint16_t GetFeatureMask() const override { return 0x3ff; }
  std::string ToStr() const override { return "GetNodesResp"; }
  void EncodePayload(Encoder& enc) const override;
  // Always reads the normal form; the single-u32 form (feature bit 0x8) is
  // never asked for by this daemon.
  bool DecodePayload(const char* data, size_t length) override;

  // The nodes to encode: the sender's vector, or the decoded one.
  const NodeVec& GetNodeList() const { return nodes_to_send_ ? *nodes_to_send_ : nodes; }

  NodeVec nodes;
  uint32_t root_id = 0;
  bool root_mirrored = false;
  bool trailing_flag = false;
  // The whole payload of the form selected by feature bit 0x8.
  uint32_t compact_value = 0;

 private:
  const NodeVec* nodes_to_send_ = nullptr;
};

class GetVersionRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetVersionResp;
  GetVersionRespMsg() : NetMessage(kOpcode) {}
  explicit GetVersionRespMsg(const NodeVec* to_send) : NetMessage(kOpcode), nodes_to_send_(to_send) {}

  uint16_t GetFeatureMask() const override { return 0x7; }
  std::string ToStr() const override { return "GetVersionResp"; }
  void RemoveIpv6Flag() override { header.featureFlags &= static_cast<uint16_t>(~0x1u); }
  void RemoveSyncNicFlag() override { header.featureFlags &= static_cast<uint16_t>(~0x2u); }
  void RemoveVersionInfo() override { header.featureFlags &= static_cast<uint16_t>(~0x4u); }
  void EncodePayload(Encoder& enc) const override;
  bool DecodePayload(const char* data, size_t length) override;

  const NodeVec& GetNodeList() const { return nodes_to_send_ ? *nodes_to_send_ : nodes; }

  NodeVec nodes;

 private:
  const NodeVec* nodes_to_send_ = nullptr;
};

// Start-up only: makes both classes the answer classes of their opcodes.
void RegisterNodeListResponses(AbstractNetMessageFactory& factory);
