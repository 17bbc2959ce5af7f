#include "net/message/abstract_net_message_factory.h"

#include "common/logger.h"
#include "net/message/op_codes.h"
#include "net/message/pending_msgs.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/message/simple_msgs.h"
#include "net/message/special_resp_msg.h"

namespace {

struct Registration {
  uint16_t opcode;
  NetMessageCreator make;
};

// The answers of the whole protocol that are plain shapes, and the mirror
// ping, whose request class answers here too.
const Registration kResponses[] = {
    {1014, &MakeNetMessage<RemoveNodeRespMsg>},
    {1028, &MakeNetMessage<UnmapOsdRespMsg>},
    {1030, &MakeNetMessage<DebugRespMsg>},
    {1042, &MakeNetMessage<RegisterOsdRespMsg>},
    {1056, &MakeNetMessage<SetOsdConsistencyStatesRespMsg>},
    {1058, &MakeNetMessage<ChangeOsdConsistencyStatesRespMsg>},
    {1069, &MakeNetMessage<ModifyPoolRespMsg>},
    {1092, &MakeNetMessage<AddClientAccessRespMsg>},
    {1094, &MakeNetMessage<DeleteClientAccessRespMsg>},
    {1105, &MakeNetMessage<PendingHandler<MirrorPingMsg, PendingAnswer::ControlAnswer, 1106>>},
    {1106, &MakeNetMessage<MirrorPongMsg>},
    {1108, &MakeNetMessage<AbortResyncingRespMsg>},
    {1110, &MakeNetMessage<CreateGroupsSnapshotRespMsg>},
    {1114, &MakeNetMessage<OsdBalanceRespMsg>},
    {1118, &MakeNetMessage<AddCliAccessRespMsg>},
    {1120, &MakeNetMessage<DeleteCliAccessRespMsg>},
    {1128, &MakeNetMessage<AddOsdRespMsg>},
    {1130, &MakeNetMessage<RmOsdRespMsg>},
    {1132, &MakeNetMessage<RegisterNewOsdRespMsg>},
    {1134, &MakeNetMessage<UnregisterOldOsdRespMsg>},
    {1136, &MakeNetMessage<DownOsdRespMsg>},
    {1138, &MakeNetMessage<UpOsdRespMsg>},
    {1144, &MakeNetMessage<GetLastpingpeerRespMsg>},
    {1156, &MakeNetMessage<SetDirTieringRespMsg>},
    {1158, &MakeNetMessage<S3FlushTieringCfgRespMsg>},
    {1160, &MakeNetMessage<FlushKVRespMsg>},
    {1168, &MakeNetMessage<S3RecoverTieringRespMsg>},
    {1179, &MakeNetMessage<GetCliAccessModeRespMsg>},
    {1181, &MakeNetMessage<SyncRedoLogRespMsg>},
    {1185, &MakeNetMessage<AbortTieringRespMsg>},
    {1187, &MakeNetMessage<SetFileS3InfoRespMsg>},
    {1189, &MakeNetMessage<DeleteBucketlinkKvRespMsg>},
    {1191, &MakeNetMessage<SetFileHotSizeRespMsg>},
    {1195, &MakeNetMessage<S3BucketStateRespMsg>},
    {1197, &MakeNetMessage<CleanS3LinkRespMsg>},
    {1211, &MakeNetMessage<DelKVRespMsg>},
    {1219, &MakeNetMessage<SetOssPatternRespMsg>},
    {2004, &MakeNetMessage<RmDirRespMsg>},
    {2008, &MakeNetMessage<UnlinkFileRespMsg>},
    {2012, &MakeNetMessage<UnlinkLocalFileRespMsg>},
    {2020, &MakeNetMessage<TruncFileRespMsg>},
    {2024, &MakeNetMessage<RenameRespMsg>},
    {2026, &MakeNetMessage<SetAttrRespMsg>},
    {2040, &MakeNetMessage<RmLocalDirRespMsg>},
    {2044, &MakeNetMessage<MovingDirInsertRespMsg>},
    {2048, &MakeNetMessage<SetDirPatternRespMsg>},
    {2056, &MakeNetMessage<RefreshEntryInfoRespMsg>},
    {2058, &MakeNetMessage<RmDirEntryRespMsg>},
    {2064, &MakeNetMessage<RmRofFileInodeRespMsg>},
    {2070, &MakeNetMessage<MakeFileSystemRespMsg>},
    {2072, &MakeNetMessage<HardlinkRespMsg>},
    {2076, &MakeNetMessage<SetQuotaRespMsg>},
    {2078, &MakeNetMessage<SetExceededQuotaRespMsg>},
    {2082, &MakeNetMessage<UpdateDirParentRespMsg>},
    {2084, &MakeNetMessage<ResyncLocalFileRespMsg>},
    {2088, &MakeNetMessage<OssResyncStartedRespMsg>},
    {2096, &MakeNetMessage<SetLastMirrorCommOverrideRespMsg>},
    {2100, &MakeNetMessage<SetOsdInfoRespMsg>},
    {2106, &MakeNetMessage<RemoveXAttrRespMsg>},
    {2108, &MakeNetMessage<SetXAttrRespMsg>},
    {2112, &MakeNetMessage<SetDefaultQuotaRespMsg>},
    {2114, &MakeNetMessage<ResyncSessionStoreRespMsg>},
    {2116, &MakeNetMessage<ResyncRawInodesRespMsg>},
    {2124, &MakeNetMessage<DeleteProjectQuotaInfoRespMsg>},
    {2130, &MakeNetMessage<AddQosInfoRespMsg>},
    {2132, &MakeNetMessage<DeleteQosInfoRespMsg>},
    {2142, &MakeNetMessage<UpdateInodeDiskDataRespMsg>},
    {2144, &MakeNetMessage<ResyncKVRespMsg>},
    {2150, &MakeNetMessage<ResyncKVLogRespMsg>},
    {2156, &MakeNetMessage<RepairDatabaseRespMsg>},
    {2158, &MakeNetMessage<SetOsdBlockRespMsg>},
    {2160, &MakeNetMessage<ResyncProjectQuotaDataRespMsg>},
    {2176, &MakeNetMessage<SetLocalProjectIDRespMsg>},
    {2182, &MakeNetMessage<MigrateFileRespMsg>},
    {2200, &MakeNetMessage<SetLastECCommOverrideRespMsg>},
    {3010, &MakeNetMessage<WriteChunkRespMsg>},
    {3014, &MakeNetMessage<FSyncLocalFileRespMsg>},
    {3026, &MakeNetMessage<FLockEntryRespMsg>},
    {3028, &MakeNetMessage<FLockRangeRespMsg>},
    {3030, &MakeNetMessage<FLockAppendRespMsg>},
    {3032, &MakeNetMessage<AckNotifyRespMsg>},
    {3034, &MakeNetMessage<BumpFileVersionRespMsg>},
    {4009, &MakeNetMessage<SpecialRespMsg>},
    {7118, &MakeNetMessage<SetRootNodeIDRespMsg>},
    {9004, &MakeNetMessage<MigrateChunkFileRespMsg>},
    {9006, &MakeNetMessage<MigrateLocalFileRespMsg>},
};

// Answers with records of their own, carried opaque until the catalogue
// subsystem registers their classes; each line leaves when its class lands.
const Registration kPendingResponses[] = {
    {1024, &MakeNetMessage<PendingRecordMsg<1024, 0x0>>},  // MapOsdsRespMsg
    {1032, &MakeNetMessage<PendingRecordMsg<1032, 0x7>>},  // GetClientStatsRespMsg
    {1046, &MakeNetMessage<PendingRecordMsg<1046, 0x0>>},  // SetMirrorGroupRespMsg
    {1061, &MakeNetMessage<PendingRecordMsg<1061, 0x0>>},  // RemoveMirrorGroupRespMsg
    {1063, &MakeNetMessage<PendingRecordMsg<1063, 0x0>>},  // GetOsdConsistencyStatesRespMsg
    {1078, &MakeNetMessage<PendingRecordMsg<1078, 0x0>>},  // SetStandbyGroupRespMsg
    {1082, &MakeNetMessage<PendingRecordMsg<1082, 0x0>>},  // RemoveStandbyGroupRespMsg
    {1089, &MakeNetMessage<PendingRecordMsg<1089, 0x3>>},  // ConfigRespMsg
    {1096, &MakeNetMessage<PendingRecordMsg<1096, 0x0>>},  // ListClientAccessMapRespMsg
    {1122, &MakeNetMessage<PendingRecordMsg<1122, 0x0>>},  // ListCliAccessMapRespMsg
    {1146, &MakeNetMessage<PendingRecordMsg<1146, 0x2>>},  // GetS3InfoRespMsg
    {1152, &MakeNetMessage<PendingRecordMsg<1152, 0x3>>},  // S3BucketInfoRespMsg
    {1154, &MakeNetMessage<PendingRecordMsg<1154, 0x7>>},  // S3TieringInfoRespMsg
    {1166, &MakeNetMessage<PendingRecordMsg<1166, 0x3>>},  // ListTieringFileStatisticRespMsg
    {1170, &MakeNetMessage<PendingRecordMsg<1170, 0x0>>},  // ListS3TieringRecoverStatRespMsg
    {1183, &MakeNetMessage<PendingRecordMsg<1183, 0x0>>},  // S3TieringStatRespMsg
    {1193, &MakeNetMessage<PendingRecordMsg<1193, 0x0>>},  // KvOpRespMsg
    {1199, &MakeNetMessage<PendingRecordMsg<1199, 0x0>>},  // recycle::RecycleRespMsg
    {1201, &MakeNetMessage<PendingRecordMsg<1201, 0x0>>},  // recycle::RecycleMdsOpRespMsg
    {1205, &MakeNetMessage<PendingRecordMsg<1205, 0x0>>},  // recycle::RecycleDeleteFileRespMsg
    {1209, &MakeNetMessage<PendingRecordMsg<1209, 0x0>>},  // recycle::RecycleTaskOpRespMsg
    {1213, &MakeNetMessage<PendingRecordMsg<1213, 0x0>>},  // SetECGroupRespMsg
    {1217, &MakeNetMessage<PendingRecordMsg<1217, 0x0>>},  // RemoveECGroupRespMsg
    {1229, &MakeNetMessage<PendingRecordMsg<1229, 0x0>>},  // DumpNicStatusRespMsg
    {2002, &MakeNetMessage<PendingRecordMsg<2002, 0x0>>},  // MkDirRespMsg
    {2006, &MakeNetMessage<PendingRecordMsg<2006, 0x0>>},  // MkFileRespMsg
    {2016, &MakeNetMessage<PendingRecordMsg<2016, 0x3>>},  // StatRespMsg
    {2018, &MakeNetMessage<PendingRecordMsg<2018, 0x1>>},  // GetChunkFileAttribsRespMsg
    {2022, &MakeNetMessage<PendingRecordMsg<2022, 0x3>>},  // TruncLocalFileRespMsg
    {2030, &MakeNetMessage<PendingRecordMsg<2030, 0x3>>},  // ListDirFromOffsetRespMsg
    {2032, &MakeNetMessage<PendingRecordMsg<2032, 0x0>>},  // StatOsdPathRespMsg
    {2034, &MakeNetMessage<PendingRecordMsg<2034, 0x3>>},  // SetLocalAttrRespMsg
    {2036, &MakeNetMessage<PendingRecordMsg<2036, 0x0>>},  // LocateOwnerMDSRespMsg
    {2038, &MakeNetMessage<PendingRecordMsg<2038, 0x0>>},  // MkLocalDirRespMsg
    {2042, &MakeNetMessage<PendingRecordMsg<2042, 0x3>>},  // MovingFileInsertRespMsg
    {2046, &MakeNetMessage<PendingRecordMsg<2046, 0xfe>>},  // GetEntryInfoRespMsg
    {2050, &MakeNetMessage<PendingRecordMsg<2050, 0x0>>},  // SetDentryRespMsg
    {2052, &MakeNetMessage<PendingRecordMsg<2052, 0x7>>},  // GetHighResStatsRespMsg
    {2054, &MakeNetMessage<PendingRecordMsg<2054, 0x0>>},  // MkFileWithPatternRespMsg
    {2060, &MakeNetMessage<PendingRecordMsg<2060, 0x0>>},  // LookupIntentRespMsg
    {2062, &MakeNetMessage<PendingRecordMsg<2062, 0x0>>},  // MovingDentryInsertRespMsg
    {2080, &MakeNetMessage<PendingRecordMsg<2080, 0x0>>},  // RequestExceededQuotaRespMsg
    {2090, &MakeNetMessage<PendingRecordMsg<2090, 0x0>>},  // ListChunkDirIncrementalRespMsg
    {2092, &MakeNetMessage<PendingRecordMsg<2092, 0x1>>},  // RmChunkPathsRespMsg
    {2094, &MakeNetMessage<PendingRecordMsg<2094, 0x0>>},  // GetOssResyncStatsRespMsg
    {2098, &MakeNetMessage<PendingRecordMsg<2098, 0x0>>},  // GetQuotaInfoRespMsg
    {2110, &MakeNetMessage<PendingRecordMsg<2110, 0x0>>},  // GetDefaultQuotaRespMsg
    {2118, &MakeNetMessage<PendingRecordMsg<2118, 0x0>>},  // GetMdsResyncStatsRespMsg
    {2120, &MakeNetMessage<PendingRecordMsg<2120, 0xf>>},  // ListProjectQuotaInfoRespMsg
    {2122, &MakeNetMessage<PendingRecordMsg<2122, 0x0>>},  // AddProjectQuotaInfoRespMsg
    {2126, &MakeNetMessage<PendingRecordMsg<2126, 0xf>>},  // GetProjectQuotaDataRespMsg
    {2128, &MakeNetMessage<PendingRecordMsg<2128, 0x1>>},  // ListQosInfoRespMsg
    {2136, &MakeNetMessage<PendingRecordMsg<2136, 0x0>>},  // GetAnalysisInfoRespMsg
    {2138, &MakeNetMessage<PendingRecordMsg<2138, 0x0>>},  // TieringCheckCleanRespMsg
    {2152, &MakeNetMessage<PendingRecordMsg<2152, 0x0>>},  // GetMdsXAttrRespMsg
    {2172, &MakeNetMessage<PendingRecordMsg<2172, 0x0>>},  // BatchStatRespMsg
    {2174, &MakeNetMessage<PendingRecordMsg<2174, 0x2>>},  // SetProjectIDRespMsg
    {2180, &MakeNetMessage<PendingRecordMsg<2180, 0x0>>},  // GetS3TieringResyncDataRespMsg
    {2184, &MakeNetMessage<PendingRecordMsg<2184, 0x12>>},  // s3link::BucketLinkOpRespMsg
    {2186, &MakeNetMessage<PendingRecordMsg<2186, 0x0>>},  // BlockIOOpRespMsg
    {2188, &MakeNetMessage<PendingRecordMsg<2188, 0x0>>},  // s3link::BucketLinkChunkOpRespMsg
    {2190, &MakeNetMessage<PendingRecordMsg<2190, 0x1>>},  // s3link::BucketLinkFileOpRespMsg
    {2192, &MakeNetMessage<PendingRecordMsg<2192, 0x0>>},  // ListLogAuditInfoRespMsg
    {2198, &MakeNetMessage<PendingRecordMsg<2198, 0x0>>},  // ReMkFileFromRecyclingRespMsg
    {2202, &MakeNetMessage<PendingRecordMsg<2202, 0x0>>},  // GetOssECResyncStatsRespMsg
    {2204, &MakeNetMessage<PendingRecordMsg<2204, 0x1>>},  // GetECRedoStatusRespMsg
    {2206, &MakeNetMessage<PendingRecordMsg<2206, 0x0>>},  // ECRedoPrepareDataRespMsg
    {3002, &MakeNetMessage<PendingRecordMsg<3002, 0x3f>>},  // OpenFileRespMsg
    {3004, &MakeNetMessage<PendingRecordMsg<3004, 0x1>>},  // CloseFileRespMsg
    {3008, &MakeNetMessage<PendingRecordMsg<3008, 0x7>>},  // CloseChunkRespMsg
    {3040, &MakeNetMessage<PendingRecordMsg<3040, 0x1>>},  // CleanupRespMsg
    {6010, &MakeNetMessage<PendingRecordMsg<6010, 0x0>>},  // GetSlaDataRespMsg
    {9202, &MakeNetMessage<PendingRecordMsg<9202, 0x0>>},  // QueryGcDeletedProgressRespMsg
};

}  // namespace

AbstractNetMessageFactory::AbstractNetMessageFactory() : responses_(new NetMessageCreator[kNumOpcodes]()) {
  for (const auto& r : kResponses) responses_[r.opcode] = r.make;
  for (const auto& r : kPendingResponses) responses_[r.opcode] = r.make;
}

NetMessage* AbstractNetMessageFactory::CreateResponseMessage(uint16_t opcode) {
  NetMessageCreator make = responses_[opcode];
  return make ? make() : nullptr;
}

NetMessage* AbstractNetMessageFactory::CreateMessage(char* buffer, size_t size) {
  NetMessageHeader header;
  if (!NetMessageHeader::Parse(buffer, size, &header)) {
    ZLOG_WARN(LogTopic::General, "Received an invalid msg={}", OpCodes::ToStr(0));
    return new SimpleMsg(0);
  }
  return CreateMessage(&header, buffer + NetMessageHeader::kLength, size - NetMessageHeader::kLength);
}

NetMessage* AbstractNetMessageFactory::CreateMessage(NetMessageHeader* header, char* payload, size_t size) {
  NetMessage* msg = CreateMessage(header->opcode);
  if (msg->opcode() == 0) {
    ZLOG_WARN(LogTopic::General, "Received an invalid msg={}", OpCodes::ToStr(header->opcode));
    return msg;
  }
  msg->header = *header;
  if ((header->featureFlags & ~msg->GetFeatureMask()) != 0) {
    ZLOG_WARN(LogTopic::General, "Received a incompatible msg={} flags={:#x}", OpCodes::ToStr(header->opcode),
              header->featureFlags);
    msg->header.opcode = 0;
    return msg;
  }
  bool mirror_ok = msg->IsSupportMirroring()
                       ? (header->mirrorFlags & ~NetMessageHeader::kMirrorFlagsMask) == 0
                       : header->mirrorFlags == 0;
  if (!mirror_ok) {
    ZLOG_WARN(LogTopic::General, "Received a invalid msg={} flags={:#x}", OpCodes::ToStr(header->opcode),
              header->mirrorFlags);
    msg->header.opcode = 0;
    return msg;
  }
  if (!msg->DecodePayload(payload, size)) {
    ZLOG_INFO(LogTopic::General, "Failed to decode msg={} payload={}", OpCodes::ToStr(header->opcode), size);
    msg->header.opcode = 0;
    return msg;
  }
  return msg;
}
