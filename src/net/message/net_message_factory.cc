#include "net/message/net_message_factory.h"

#include "net/message/ack_msg.h"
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
const Registration kRequests[] = {
    {1225, &MakeNetMessage<PublishNicsStatesRespMsg>},
    {3047, &MakeNetMessage<ECWriteChunkRespMsg>},
    {9008, &MakeNetMessage<ECMigrateWriteRespMsg>},
};

// Served opcodes whose handlers belong to later subsystems. Until each lands
// its stand-in answers "not supported" in the form its requester reads (or
// drops it where no answer is due); the owning subsystem registers the real
// handler and deletes its line here, so this list is what is still missing.
// A stand-in that answers names the answer opcode of its request (4009 where
// the answer is a data stream); notices are dropped.
const Registration kPendingRequests[] = {
    {1013, &MakeNetMessage<PendingHandler<PendingRecordMsg<1013, 0x1>, PendingAnswer::NotSupportedResult, 1014>>},  // RemoveNodeMsgEx
    {1019, &MakeNetMessage<PendingHandler<HeartbeatRequestMsg, PendingAnswer::ControlAnswer, 1020>>},  // HeartbeatRequestMsgEx
    {1020, &MakeNetMessage<PendingHandler<PendingRecordMsg<1020, 0xff>, PendingAnswer::Drop>>},  // HeartbeatMsgEx
    {1023, &MakeNetMessage<PendingHandler<PendingRecordMsg<1023, 0x0>, PendingAnswer::ControlAnswer, 1024>>},  // MapOsdsMsgEx
    {1027, &MakeNetMessage<PendingHandler<PendingRecordMsg<1027, 0x0>, PendingAnswer::NotSupportedResult, 1028>>},  // UnmapOsdMsgEx
    {1029, &MakeNetMessage<PendingHandler<DebugMsg, PendingAnswer::ControlAnswer, 1030>>},  // DebugMsgEx
    {1031, &MakeNetMessage<PendingHandler<PendingRecordMsg<1031, 0x7>, PendingAnswer::ControlAnswer, 1032>>},  // GetClientStatsMsgEx
    {1045, &MakeNetMessage<PendingHandler<PendingRecordMsg<1045, 0x0>, PendingAnswer::ControlAnswer, 1046>>},  // SetMirrorGroupMsgEx
    {1051, &MakeNetMessage<PendingHandler<RefreshOsdStatesMsg, PendingAnswer::Drop>>},  // RefreshOsdStatesMsgEx
    {1052, &MakeNetMessage<PendingHandler<PendingRecordMsg<1052, 0x0>, PendingAnswer::Drop>>},  // RefreshNicsStatesMsgEx
    {1055, &MakeNetMessage<PendingHandler<PendingRecordMsg<1055, 0x7>, PendingAnswer::NotSupportedResult, 1056>>},  // SetOsdConsistencyStatesMsgEx
    {1059, &MakeNetMessage<PendingHandler<PendingRecordMsg<1059, 0x0>, PendingAnswer::Drop>>},  // PublishCapacitiesMsgEx
    {1060, &MakeNetMessage<PendingHandler<PendingRecordMsg<1060, 0x0>, PendingAnswer::ControlAnswer, 1061>>},  // RemoveMirrorGroupMsgEx
    {1062, &MakeNetMessage<PendingHandler<PendingRecordMsg<1062, 0x0>, PendingAnswer::ControlAnswer, 1063>>},  // GetOsdConsistencyStatesMsgEx
    {1070, &MakeNetMessage<PendingHandler<PendingRecordMsg<1070, 0x0>, PendingAnswer::Drop>>},  // RefreshPoolMsgEx
    {1077, &MakeNetMessage<PendingHandler<PendingRecordMsg<1077, 0x0>, PendingAnswer::ControlAnswer, 1078>>},  // SetStandbyGroupMsgEx
    {1081, &MakeNetMessage<PendingHandler<PendingRecordMsg<1081, 0x0>, PendingAnswer::ControlAnswer, 1082>>},  // RemoveStandbyGroupMsgEx
    {1088, &MakeNetMessage<PendingHandler<PendingRecordMsg<1088, 0x3>, PendingAnswer::ControlAnswer, 1089>>},  // ConfigMsgEx
    {1090, &MakeNetMessage<PendingHandler<RefreshConfigMsg, PendingAnswer::Drop>>},  // RefreshConfigMsgEx
    {1127, &MakeNetMessage<PendingHandler<PendingRecordMsg<1127, 0x0>, PendingAnswer::NotSupportedResult, 1128>>},  // AddOsdMsgEx
    {1129, &MakeNetMessage<PendingHandler<PendingRecordMsg<1129, 0x0>, PendingAnswer::NotSupportedResult, 1130>>},  // RmOsdMsgEx
    {1135, &MakeNetMessage<PendingHandler<PendingRecordMsg<1135, 0x1>, PendingAnswer::NotSupportedResult, 1136>>},  // DownOsdMsgEx
    {1137, &MakeNetMessage<PendingHandler<PendingRecordMsg<1137, 0x0>, PendingAnswer::NotSupportedResult, 1138>>},  // UpOsdMsgEx
    {1143, &MakeNetMessage<PendingHandler<GetLastpingpeerMsg, PendingAnswer::ControlAnswer, 1144>>},  // GetLastpingpeerMsgEx
    {1147, &MakeNetMessage<PendingHandler<RefreshS3InfoMsg, PendingAnswer::Drop>>},  // RefreshS3InfoMsgEx
    {1159, &MakeNetMessage<PendingHandler<PendingRecordMsg<1159, 0x1>, PendingAnswer::NotSupportedResult, 1160>>},  // FlushOsdKVMsgEx
    {1174, &MakeNetMessage<PendingHandler<PendingRecordMsg<1174, 0x0>, PendingAnswer::Drop>>},  // GetAllMgrIpRespMsgEx
    {1192, &MakeNetMessage<PendingHandler<PendingRecordMsg<1192, 0x1>, PendingAnswer::ControlAnswer, 1193>>},  // KvOpMsgEx
    {1210, &MakeNetMessage<PendingHandler<PendingRecordMsg<1210, 0x0>, PendingAnswer::NotSupportedResult, 1211>>},  // DelOsdKVMsgEx
    {1212, &MakeNetMessage<PendingHandler<PendingRecordMsg<1212, 0x0>, PendingAnswer::ControlAnswer, 1213>>},  // SetECGroupMsgEx
    {1216, &MakeNetMessage<PendingHandler<PendingRecordMsg<1216, 0x0>, PendingAnswer::ControlAnswer, 1217>>},  // RemoveECGroupMsgEx
    {1222, &MakeNetMessage<PendingHandler<QueryWorkTimeMsg, PendingAnswer::ControlAnswer, 1223>>},  // QueryWorkTimeMsgEx
    {1228, &MakeNetMessage<PendingHandler<PendingRecordMsg<1228, 0x0>, PendingAnswer::ControlAnswer, 1229>>},  // DumpNicStatusMsgEx
    {2011, &MakeNetMessage<PendingHandler<PendingRecordMsg<2011, 0x7f>, PendingAnswer::NotSupportedResult, 2012>>},  // UnlinkLocalFileMsgEx
    {2017, &MakeNetMessage<PendingHandler<PendingRecordMsg<2017, 0x7f>, PendingAnswer::ControlAnswer, 2018>>},  // GetChunkFileAttribsMsgEx
    {2021, &MakeNetMessage<PendingHandler<PendingRecordMsg<2021, 0xfff>, PendingAnswer::ControlAnswer, 2022>>},  // TruncLocalFileMsgEx
    {2031, &MakeNetMessage<PendingHandler<StatOsdPathMsg, PendingAnswer::ControlAnswer, 2032>>},  // StatOsdPathMsgEx
    {2033, &MakeNetMessage<PendingHandler<PendingRecordMsg<2033, 0xff>, PendingAnswer::ControlAnswer, 2034>>},  // SetLocalAttrMsgEx
    {2051, &MakeNetMessage<PendingHandler<PendingRecordMsg<2051, 0x1>, PendingAnswer::ControlAnswer, 2052>>},  // GetHighResStatsMsgEx
    {2077, &MakeNetMessage<PendingHandler<PendingRecordMsg<2077, 0x0>, PendingAnswer::NotSupportedResult, 2078>>},  // SetExceededQuotaMsgEx
    {2083, &MakeNetMessage<PendingHandler<PendingRecordMsg<2083, 0x1fff>, PendingAnswer::NotSupportedResult, 2084>>},  // ResyncLocalFileMsgEx
    {2087, &MakeNetMessage<PendingHandler<PendingRecordMsg<2087, 0x1>, PendingAnswer::NotSupportedResult, 2088>>},  // OssResyncStartedMsgEx
    {2089, &MakeNetMessage<PendingHandler<PendingRecordMsg<2089, 0x1>, PendingAnswer::ControlAnswer, 2090>>},  // ListChunkDirIncrementalMsgEx
    {2091, &MakeNetMessage<PendingHandler<PendingRecordMsg<2091, 0x5>, PendingAnswer::ControlAnswer, 2092>>},  // RmChunkPathsMsgEx
    {2093, &MakeNetMessage<PendingHandler<GetOssResyncStatsMsg, PendingAnswer::ControlAnswer, 2094>>},  // GetOssResyncStatsMsgEx
    {2095, &MakeNetMessage<PendingHandler<PendingRecordMsg<2095, 0x0>, PendingAnswer::NotSupportedResult, 2096>>},  // SetLastMirrorCommOverrideMsgEx
    {2097, &MakeNetMessage<PendingHandler<PendingRecordMsg<2097, 0x0>, PendingAnswer::ControlAnswer, 2098>>},  // GetQuotaInfoMsgEx
    {2125, &MakeNetMessage<PendingHandler<PendingRecordMsg<2125, 0x1f>, PendingAnswer::ControlAnswer, 2126>>},  // GetProjectQuotaDataMsgEx
    {2137, &MakeNetMessage<PendingHandler<PendingRecordMsg<2137, 0x0>, PendingAnswer::ControlAnswer, 2138>>},  // TieringCheckCleanMsgEx
    {2143, &MakeNetMessage<PendingHandler<PendingRecordMsg<2143, 0x1>, PendingAnswer::NotSupportedResult, 2144>>},  // ResyncKVMsgEx
    {2157, &MakeNetMessage<PendingHandler<SetOsdBlockMsg, PendingAnswer::NotSupportedResult, 2158>>},  // SetOsdBlockMsgEx
    {2175, &MakeNetMessage<PendingHandler<PendingRecordMsg<2175, 0xf>, PendingAnswer::NotSupportedResult, 2176>>},  // SetLocalProjectIDMsgEx
    {2185, &MakeNetMessage<PendingHandler<PendingRecordMsg<2185, 0x0>, PendingAnswer::ControlAnswer, 2186>>},  // BlockIOOpMsgEx
    {2187, &MakeNetMessage<PendingHandler<PendingRecordMsg<2187, 0x17>, PendingAnswer::ControlAnswer, 2188>>},  // s3link::BucketLinkChunkOpMsgEx
    {2199, &MakeNetMessage<PendingHandler<PendingRecordMsg<2199, 0x0>, PendingAnswer::NotSupportedResult, 2200>>},  // SetLastECCommOverrideMsgEx
    {2201, &MakeNetMessage<PendingHandler<PendingRecordMsg<2201, 0x0>, PendingAnswer::ControlAnswer, 2202>>},  // GetOssECResyncStatsMsgEx
    {2203, &MakeNetMessage<PendingHandler<PendingRecordMsg<2203, 0x1>, PendingAnswer::ControlAnswer, 2204>>},  // GetECRedoStatusMsgEx
    {2205, &MakeNetMessage<PendingHandler<PendingRecordMsg<2205, 0x0>, PendingAnswer::ControlAnswer, 2206>>},  // ECRedoPrepareDataMsgEx
    {2207, &MakeNetMessage<PendingHandler<PendingRecordMsg<2207, 0x0>, PendingAnswer::ControlAnswer, 2208>>},  // ECGetChunkFileXAttrMsgEx
    {2208, &MakeNetMessage<PendingRecordMsg<2208, 0x0>>},  // ECGetChunkFileXAttrRespMsg
    {2209, &MakeNetMessage<PendingHandler<PendingRecordMsg<2209, 0x0>, PendingAnswer::ControlAnswer, 2210>>},  // ECSetChunkFileXAttrMsgEx
    {2210, &MakeNetMessage<PendingRecordMsg<2210, 0x0>>},  // ECSetChunkFileXAttrRespMsg
    {2211, &MakeNetMessage<PendingHandler<MigrateOsdInfoMsg, PendingAnswer::ControlAnswer, 2212>>},  // MigrateOsdInfoMsgEx
    {3007, &MakeNetMessage<PendingHandler<PendingRecordMsg<3007, 0x3fd>, PendingAnswer::ControlAnswer, 3008>>},  // CloseChunkMsgEx
    {3009, &MakeNetMessage<PendingHandler<PendingRecordMsg<3009, 0x3fff>, PendingAnswer::DropConnection>>},  // WriteChunkMsgEx
    {3013, &MakeNetMessage<PendingHandler<PendingRecordMsg<3013, 0x3f>, PendingAnswer::ControlAnswer, 3014>>},  // FSyncLocalFileMsgEx
    {3019, &MakeNetMessage<PendingHandler<PendingRecordMsg<3019, 0xffff>, PendingAnswer::ControlAnswer, 4009>>},  // ReadChunkMsgEx
    {3046, &MakeNetMessage<PendingHandler<PendingRecordMsg<3046, 0x1ff>, PendingAnswer::DropConnection>>},  // ECWriteChunkMsgEx
    {4001, &MakeNetMessage<PendingHandler<SetChannelDirectMsg, PendingAnswer::Drop>>},  // SetChannelDirectMsgEx
    {4003, &MakeNetMessage<PendingHandler<AckMsg, PendingAnswer::Drop>>},  // AckMsgEx
    {4007, &MakeNetMessage<PendingHandler<AuthenticateChannelMsg, PendingAnswer::Drop>>},  // AuthenticateChannelMsgEx
    {4011, &MakeNetMessage<PendingHandler<PendingRecordMsg<4011, 0x0>, PendingAnswer::Drop>>},  // PeerInfoMsgEx
    {6004, &MakeNetMessage<PendingHandler<PendingRecordMsg<6004, 0x1>, PendingAnswer::ControlAnswer, 6006>>},  // RequestOssDataMsgEx
    {6007, &MakeNetMessage<PendingHandler<GetNodeInfoMsg, PendingAnswer::ControlAnswer, 6008>>},  // GetNodeInfoMsgEx
    {9003, &MakeNetMessage<PendingHandler<PendingRecordMsg<9003, 0xf>, PendingAnswer::NotSupportedResult, 9004>>},  // MigrateChunkFileMsgEx
    {9005, &MakeNetMessage<PendingHandler<PendingRecordMsg<9005, 0x21ff>, PendingAnswer::NotSupportedResult, 9006>>},  // MigrateLocalFileMsgEx
    {9007, &MakeNetMessage<PendingHandler<PendingRecordMsg<9007, 0x17f>, PendingAnswer::DropConnection>>},  // ECMigrateWriteMsgEx
    {9101, &MakeNetMessage<PendingHandler<PendingRecordMsg<9101, 0x0>, PendingAnswer::ControlAnswer, 9102>>},  // OsdECResyncStartedMsgEx
    {9102, &MakeNetMessage<PendingRecordMsg<9102, 0x0>>},  // OsdECResyncStartedRespMsg
    {9103, &MakeNetMessage<PendingHandler<PendingRecordMsg<9103, 0x0>, PendingAnswer::ControlAnswer, 9104>>},  // OsdECResyncParamsSettingMsgEx
    {9104, &MakeNetMessage<PendingRecordMsg<9104, 0x0>>},  // OsdECResyncParamsSettingRespMsg
    {9105, &MakeNetMessage<PendingHandler<PendingRecordMsg<9105, 0x0>, PendingAnswer::ControlAnswer, 9106>>},  // ECGetLastPingPeerMsgEx
    {9106, &MakeNetMessage<PendingRecordMsg<9106, 0x0>>},  // ECGetLastPingPeerRespMsg
};

}  // namespace

NetMessageFactory::NetMessageFactory() : requests_(new NetMessageCreator[kNumOpcodes]()) {
  for (const auto& r : kRequests) requests_[r.opcode] = r.make;
  for (const auto& r : kPendingRequests) requests_[r.opcode] = r.make;
}

NetMessage* NetMessageFactory::CreateMessage(uint16_t opcode) {
  if (NetMessage* msg = CreateResponseMessage(opcode)) return msg;
  if (NetMessageCreator make = requests_[opcode]) return make();
  return new SimpleMsg(0);
}
