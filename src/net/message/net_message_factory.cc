#include "net/message/net_message_factory.h"

#include "net/message/ack_msg.h"
#include "net/message/op_codes.h"
#include "net/message/pending_msgs.h"
#include "net/message/request_msgs.h"
#include "net/message/simple_msgs.h"

namespace {

struct Registration {
  uint16_t opcode;
  NetMessageCreator make;
};

// Answers that reach the daemon as requests (from the mgr or erasure-coded
// peers) and are not in the shared answer table.
// clang-format off
const Registration kRequests[] = {
    {OpCodes::kPublishNicsStatesResp, &MakeNetMessage<PublishNicsStatesRespMsg>},
    {OpCodes::kECWriteChunkResp, &MakeNetMessage<ECWriteChunkRespMsg>},
    {OpCodes::kECMigrateWriteResp, &MakeNetMessage<ECMigrateWriteRespMsg>},
};
// clang-format on

// Served opcodes whose handlers belong to later subsystems. Until each lands
// its stand-in answers "not supported" in the form its requester reads (or
// drops it where no answer is due); the owning subsystem registers the real
// handler and deletes its line here, so this list is what is still missing.
// A stand-in that answers names the answer opcode of its request (4009 where
// the answer is a data stream); notices are dropped.
// clang-format off
const Registration kPendingRequests[] = {
    {OpCodes::kRemoveNode, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kRemoveNode, 0x1>, PendingAnswer::NotSupportedResult, OpCodes::kRemoveNodeResp>>},  // RemoveNodeMsgEx
    {OpCodes::kHeartbeatRequest, &MakeNetMessage<PendingHandler<HeartbeatRequestMsg, PendingAnswer::ControlAnswer, OpCodes::kHeartbeat>>},  // HeartbeatRequestMsgEx
    {OpCodes::kHeartbeat, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kHeartbeat, 0xff>, PendingAnswer::Drop>>},  // HeartbeatMsgEx
    {OpCodes::kMapOsds, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kMapOsds, 0x0>, PendingAnswer::ControlAnswer, OpCodes::kMapOsdsResp>>},  // MapOsdsMsgEx
    {OpCodes::kRefreshOsdStates, &MakeNetMessage<PendingHandler<RefreshOsdStatesMsg, PendingAnswer::Drop>>},  // RefreshOsdStatesMsgEx
    {OpCodes::kSetOsdConsistencyStates, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kSetOsdConsistencyStates, 0x7>, PendingAnswer::NotSupportedResult, OpCodes::kSetOsdConsistencyStatesResp>>},  // SetOsdConsistencyStatesMsgEx
    {OpCodes::kPublishCapacities, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kPublishCapacities, 0x0>, PendingAnswer::Drop>>},  // PublishCapacitiesMsgEx
    {OpCodes::kGetOsdConsistencyStates, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kGetOsdConsistencyStates, 0x0>, PendingAnswer::ControlAnswer, OpCodes::kGetOsdConsistencyStatesResp>>},  // GetOsdConsistencyStatesMsgEx
    {OpCodes::kRefreshPool, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kRefreshPool, 0x0>, PendingAnswer::Drop>>},  // RefreshPoolMsgEx
    {OpCodes::kGetLastPingPeer, &MakeNetMessage<PendingHandler<GetLastpingpeerMsg, PendingAnswer::ControlAnswer, OpCodes::kGetLastPingPeerResp>>},  // GetLastpingpeerMsgEx
    {OpCodes::kGetAllMgrIpResp, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kGetAllMgrIpResp, 0x0>, PendingAnswer::Drop>>},  // GetAllMgrIpRespMsgEx
    {OpCodes::kQueryWorkTime, &MakeNetMessage<PendingHandler<QueryWorkTimeMsg, PendingAnswer::ControlAnswer, OpCodes::kQueryWorkTimeResp>>},  // QueryWorkTimeMsgEx
    {OpCodes::kSetExceededQuota, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kSetExceededQuota, 0x0>, PendingAnswer::NotSupportedResult, OpCodes::kSetExceededQuotaResp>>},  // SetExceededQuotaMsgEx
    {OpCodes::kSetLastMirrorCommOverride, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kSetLastMirrorCommOverride, 0x0>, PendingAnswer::NotSupportedResult, OpCodes::kSetLastMirrorCommOverrideResp>>},  // SetLastMirrorCommOverrideMsgEx
    {OpCodes::kSetOsdBlock, &MakeNetMessage<PendingHandler<SetOsdBlockMsg, PendingAnswer::NotSupportedResult, OpCodes::kSetOsdBlockResp>>},  // SetOsdBlockMsgEx
    {OpCodes::kBlockIOOp, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kBlockIOOp, 0x0>, PendingAnswer::ControlAnswer, OpCodes::kBlockIOOpResp>>},  // BlockIOOpMsgEx
    {OpCodes::kBucketLinkChunkOp, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kBucketLinkChunkOp, 0x17>, PendingAnswer::ControlAnswer, OpCodes::kBucketLinkChunkOpResp>>},  // s3link::BucketLinkChunkOpMsgEx
    {OpCodes::kSetLastECCommOverride, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kSetLastECCommOverride, 0x0>, PendingAnswer::NotSupportedResult, OpCodes::kSetLastECCommOverrideResp>>},  // SetLastECCommOverrideMsgEx
    {OpCodes::kWriteChunk, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kWriteChunk, 0x3fff>, PendingAnswer::DropConnection>>},  // WriteChunkMsgEx
    {OpCodes::kReadChunk, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kReadChunk, 0xffff>, PendingAnswer::ControlAnswer, OpCodes::kSpecialResp>>},  // ReadChunkMsgEx
    {OpCodes::kECWriteChunk, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kECWriteChunk, 0x1ff>, PendingAnswer::DropConnection>>},  // ECWriteChunkMsgEx
    {OpCodes::kSetChannelDirect, &MakeNetMessage<PendingHandler<SetChannelDirectMsg, PendingAnswer::Drop>>},  // SetChannelDirectMsgEx
    {OpCodes::kAck, &MakeNetMessage<PendingHandler<AckMsg, PendingAnswer::Drop>>},  // AckMsgEx
    {OpCodes::kAuthChannel, &MakeNetMessage<PendingHandler<AuthenticateChannelMsg, PendingAnswer::Drop>>},  // AuthenticateChannelMsgEx
    {OpCodes::kPeerInfo, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kPeerInfo, 0x0>, PendingAnswer::Drop>>},  // PeerInfoMsgEx
    {OpCodes::kECGetLastPingPeer, &MakeNetMessage<PendingHandler<PendingRecordMsg<OpCodes::kECGetLastPingPeer, 0x0>, PendingAnswer::ControlAnswer, OpCodes::kECGetLastPingPeerResp>>},  // ECGetLastPingPeerMsgEx
    {OpCodes::kECGetLastPingPeerResp, &MakeNetMessage<PendingRecordMsg<OpCodes::kECGetLastPingPeerResp, 0x0>>},  // ECGetLastPingPeerRespMsg
};
// clang-format on

}  // namespace

NetMessageFactory::NetMessageFactory() : requests_(new NetMessageCreator[kNumOpcodes]()) {
  for (const auto& r : kRequests) requests_[r.opcode] = r.make;
  for (const auto& r : kPendingRequests) requests_[r.opcode] = r.make;
}

NetMessage* NetMessageFactory::CreateMessage(uint16_t opcode) {
  if (NetMessage* msg = CreateResponseMessage(opcode)) return msg;
  if (NetMessageCreator make = requests_[opcode]) return make();
  return new SimpleMsg(OpCodes::kInvalid);
}
