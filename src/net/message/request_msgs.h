// Request and notice classes built on the generic shapes, whose handlers
// belong to other subsystems (the handler derives from the class here and
// adds Process). Same threading as NetMessage.
#pragma once

#include <cstdint>

#include "net/message/acknowledgeable_msg.h"
#include "net/message/op_codes.h"
#include "net/message/simple_msgs.h"

// Asks a node for a heartbeat. Feature bits: 0x1 IPv6 addresses, 0x4 sync
// network, 0x8 version information; set when built for sending and cleared
// one by one for a peer that lacks the feature.
class HeartbeatRequestMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kHeartbeatRequest;
  HeartbeatRequestMsg() : SimpleMsg(kOpcode) { header.featureFlags = 0xd; }
  uint16_t GetFeatureMask() const override { return 0x3f; }
  void RemoveIpv6Flag() override { header.featureFlags &= static_cast<uint16_t>(~0x1); }
  void RemoveSyncNicFlag() override { header.featureFlags &= static_cast<uint16_t>(~0x4); }
  void RemoveVersionInfo() override { header.featureFlags &= static_cast<uint16_t>(~0x8); }
};

// Probe of a local-to-peer network pair; answered by MirrorPongMsg.
class MirrorPingMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMirrorPing;
  MirrorPingMsg() : SimpleMsg(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x1; }
};

class SetOsdBlockMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetOsdBlock;
  SetOsdBlockMsg() : SimpleMsg(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x3; }
};

class MigrateOsdInfoMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMigrateOsdInfo;
  MigrateOsdInfoMsg() : SimpleMsg(kOpcode) {}
};

class GetNodeInfoMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetNodeInfo;
  GetNodeInfoMsg() : SimpleMsg(kOpcode) {}
};

class DebugMsg : public SimpleStringMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kDebug;
  explicit DebugMsg(std::string_view command = {}) : SimpleStringMsg(kOpcode, command) {}
};

class GetLastpingpeerMsg : public SimpleUInt16Msg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetLastPingPeer;
  explicit GetLastpingpeerMsg(uint16_t osd = 0) : SimpleUInt16Msg(kOpcode, osd) {}
};

class StatOsdPathMsg : public SimpleUInt16Msg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kStatOsdPath;
  explicit StatOsdPathMsg(uint16_t osd = 0) : SimpleUInt16Msg(kOpcode, osd) {}
  uint16_t GetFeatureMask() const override { return 0x1; }
};

class GetOssResyncStatsMsg : public SimpleUInt16Msg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetOssResyncStats;
  explicit GetOssResyncStatsMsg(uint16_t osd = 0) : SimpleUInt16Msg(kOpcode, osd) {}
};

class QueryWorkTimeMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kQueryWorkTime;
  explicit QueryWorkTimeMsg(int32_t threshold_ms = 0) : SimpleIntMsg(kOpcode, threshold_ms) {}
};

class SetChannelDirectMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetChannelDirect;
  explicit SetChannelDirectMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AuthenticateChannelMsg : public SimpleInt64Msg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kAuthChannel;
  explicit AuthenticateChannelMsg(int64_t v = 0) : SimpleInt64Msg(kOpcode, v) {}
};

// Answers that arrive as requests from the mgr or erasure-coded peers.
class PublishNicsStatesRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kPublishNicsStatesResp;
  explicit PublishNicsStatesRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ECWriteChunkRespMsg : public SimpleInt64Msg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kECWriteChunkResp;
  explicit ECWriteChunkRespMsg(int64_t v = 0) : SimpleInt64Msg(kOpcode, v) {}
};

class ECMigrateWriteRespMsg : public SimpleInt64Msg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kECMigrateWriteResp;
  explicit ECMigrateWriteRespMsg(int64_t v = 0) : SimpleInt64Msg(kOpcode, v) {}
};

// Refresh notices from the mgr: the payload is the ack id alone.
class RefreshOsdStatesMsg : public AckIdNoticeMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRefreshOsdStates;
  RefreshOsdStatesMsg() : AckIdNoticeMsg(kOpcode) {}
};

class PublishCapacitiesMsg : public AckIdNoticeMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kPublishCapacities;
  PublishCapacitiesMsg() : AckIdNoticeMsg(kOpcode) {}
};

class RefreshPoolMsg : public AckIdNoticeMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRefreshPool;
  RefreshPoolMsg() : AckIdNoticeMsg(kOpcode) {}
};

// Sent by this daemon: asks the mgr to recompute its capacity pools.
class RefreshCapacityPoolsMsg : public AckIdNoticeMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRefreshCapacityPools;
  RefreshCapacityPoolsMsg() : AckIdNoticeMsg(kOpcode) {}
};

class RefreshConfigMsg : public AckIdNoticeMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRefreshConfig;
  RefreshConfigMsg() : AckIdNoticeMsg(kOpcode) {}
};

class RefreshS3InfoMsg : public AckIdNoticeMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRefreshS3Info;
  RefreshS3InfoMsg() : AckIdNoticeMsg(kOpcode) {}
};
