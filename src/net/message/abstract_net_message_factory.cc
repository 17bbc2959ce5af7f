#include "net/message/abstract_net_message_factory.h"

#include "common/log_rate_limit.h"
#include "common/logger.h"
#include "net/message/config_msgs.h"
#include "net/message/kv_msgs.h"
#include "net/message/op_codes.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/message/resync_msgs.h"
#include "net/message/simple_msgs.h"
#include "net/message/special_resp_msg.h"

namespace {

struct Registration {
  uint16_t opcode;
  NetMessageCreator make;
};

// The answers of the whole protocol that are plain shapes, and the mirror
// ping, whose request class answers here too.
// clang-format off
const Registration kResponses[] = {
    {OpCodes::kRemoveNodeResp, &MakeNetMessage<RemoveNodeRespMsg>},
    {OpCodes::kUnmapOsdResp, &MakeNetMessage<UnmapOsdRespMsg>},
    {OpCodes::kDebugResp, &MakeNetMessage<DebugRespMsg>},
    {OpCodes::kRegisterOsdResp, &MakeNetMessage<RegisterOsdRespMsg>},
    {OpCodes::kSetOsdConsistencyStatesResp, &MakeNetMessage<SetOsdConsistencyStatesRespMsg>},
    {OpCodes::kChangeOsdConsistencyStatesResp, &MakeNetMessage<ChangeOsdConsistencyStatesRespMsg>},
    {OpCodes::kModifyPoolResp, &MakeNetMessage<ModifyPoolRespMsg>},
    {OpCodes::kAddClientAccessResp, &MakeNetMessage<AddClientAccessRespMsg>},
    {OpCodes::kDeleteClientAccessResp, &MakeNetMessage<DeleteClientAccessRespMsg>},
    {OpCodes::kMirrorPong, &MakeNetMessage<MirrorPongMsg>},
    {OpCodes::kAbortResyncResp, &MakeNetMessage<AbortResyncingRespMsg>},
    {OpCodes::kCreateGroupsSnapshotResp, &MakeNetMessage<CreateGroupsSnapshotRespMsg>},
    {OpCodes::kOsdBalanceResp, &MakeNetMessage<OsdBalanceRespMsg>},
    {OpCodes::kAddCliAccessResp, &MakeNetMessage<AddCliAccessRespMsg>},
    {OpCodes::kDeleteCliAccessResp, &MakeNetMessage<DeleteCliAccessRespMsg>},
    {OpCodes::kAddOsdResp, &MakeNetMessage<AddOsdRespMsg>},
    {OpCodes::kRmOsdResp, &MakeNetMessage<RmOsdRespMsg>},
    {OpCodes::kRegisterNewOsdResp, &MakeNetMessage<RegisterNewOsdRespMsg>},
    {OpCodes::kUnregisterOldOsdResp, &MakeNetMessage<UnregisterOldOsdRespMsg>},
    {OpCodes::kDownOsdResp, &MakeNetMessage<DownOsdRespMsg>},
    {OpCodes::kUpOsdResp, &MakeNetMessage<UpOsdRespMsg>},
    {OpCodes::kGetLastPingPeerResp, &MakeNetMessage<GetLastpingpeerRespMsg>},
    {OpCodes::kSetDirTieringResp, &MakeNetMessage<SetDirTieringRespMsg>},
    {OpCodes::kFlushTieringCfgResp, &MakeNetMessage<S3FlushTieringCfgRespMsg>},
    {OpCodes::kFlushKVResp, &MakeNetMessage<FlushKVRespMsg>},
    {OpCodes::kS3RecoverTieringResp, &MakeNetMessage<S3RecoverTieringRespMsg>},
    {OpCodes::kGetCliAccessModeResp, &MakeNetMessage<GetCliAccessModeRespMsg>},
    {OpCodes::kSyncRedoLogResp, &MakeNetMessage<SyncRedoLogRespMsg>},
    {OpCodes::kAbortTieringResp, &MakeNetMessage<AbortTieringRespMsg>},
    {OpCodes::kSetFileS3InfoResp, &MakeNetMessage<SetFileS3InfoRespMsg>},
    {OpCodes::kDeleteBucketlinkKvResp, &MakeNetMessage<DeleteBucketlinkKvRespMsg>},
    {OpCodes::kSetFileHotSizeResp, &MakeNetMessage<SetFileHotSizeRespMsg>},
    {OpCodes::kS3BucketStateResp, &MakeNetMessage<S3BucketStateRespMsg>},
    {OpCodes::kCleanS3LinkResp, &MakeNetMessage<CleanS3LinkRespMsg>},
    {OpCodes::kDelKVResp, &MakeNetMessage<DelKVRespMsg>},
    {OpCodes::kSetOssPatternResp, &MakeNetMessage<SetOssPatternRespMsg>},
    {OpCodes::kRmDirResp, &MakeNetMessage<RmDirRespMsg>},
    {OpCodes::kUnlinkFileResp, &MakeNetMessage<UnlinkFileRespMsg>},
    {OpCodes::kUnlinkLocalFileResp, &MakeNetMessage<UnlinkLocalFileRespMsg>},
    {OpCodes::kTruncFileResp, &MakeNetMessage<TruncFileRespMsg>},
    {OpCodes::kRenameResp, &MakeNetMessage<RenameRespMsg>},
    {OpCodes::kSetAttrResp, &MakeNetMessage<SetAttrRespMsg>},
    {OpCodes::kRmLocalDirResp, &MakeNetMessage<RmLocalDirRespMsg>},
    {OpCodes::kMovingDirInsertResp, &MakeNetMessage<MovingDirInsertRespMsg>},
    {OpCodes::kSetDirPatternResp, &MakeNetMessage<SetDirPatternRespMsg>},
    {OpCodes::kRefreshEntryInfoResp, &MakeNetMessage<RefreshEntryInfoRespMsg>},
    {OpCodes::kRmDirEntryResp, &MakeNetMessage<RmDirEntryRespMsg>},
    {OpCodes::kRmRofFileInodeResp, &MakeNetMessage<RmRofFileInodeRespMsg>},
    {OpCodes::kMakeFileSystemResp, &MakeNetMessage<MakeFileSystemRespMsg>},
    {OpCodes::kHardlinkResp, &MakeNetMessage<HardlinkRespMsg>},
    {OpCodes::kSetQuotaResp, &MakeNetMessage<SetQuotaRespMsg>},
    {OpCodes::kSetExceededQuotaResp, &MakeNetMessage<SetExceededQuotaRespMsg>},
    {OpCodes::kUpdateDirParentResp, &MakeNetMessage<UpdateDirParentRespMsg>},
    {OpCodes::kResyncLocalFileResp, &MakeNetMessage<ResyncLocalFileRespMsg>},
    {OpCodes::kOssResyncStartedResp, &MakeNetMessage<OssResyncStartedRespMsg>},
    {OpCodes::kSetLastMirrorCommOverrideResp, &MakeNetMessage<SetLastMirrorCommOverrideRespMsg>},
    {OpCodes::kSetOssInfoResp, &MakeNetMessage<SetOsdInfoRespMsg>},
    {OpCodes::kRemoveXattrResp, &MakeNetMessage<RemoveXAttrRespMsg>},
    {OpCodes::kSetXattrResp, &MakeNetMessage<SetXAttrRespMsg>},
    {OpCodes::kSetDefaultQuotaResp, &MakeNetMessage<SetDefaultQuotaRespMsg>},
    {OpCodes::kResyncSessionStoreResp, &MakeNetMessage<ResyncSessionStoreRespMsg>},
    {OpCodes::kResyncRawInodesResp, &MakeNetMessage<ResyncRawInodesRespMsg>},
    {OpCodes::kDeleteProjectQuotaInfoResp, &MakeNetMessage<DeleteProjectQuotaInfoRespMsg>},
    {OpCodes::kAddQosInfoResp, &MakeNetMessage<AddQosInfoRespMsg>},
    {OpCodes::kDeleteQosInfoResp, &MakeNetMessage<DeleteQosInfoRespMsg>},
    {OpCodes::kUpdateInodeDiskDataResp, &MakeNetMessage<UpdateInodeDiskDataRespMsg>},
    {OpCodes::kResyncKVResp, &MakeNetMessage<ResyncKVRespMsg>},
    {OpCodes::kResyncKVLogResp, &MakeNetMessage<ResyncKVLogRespMsg>},
    {OpCodes::kRepairDatabaseResp, &MakeNetMessage<RepairDatabaseRespMsg>},
    {OpCodes::kSetOsdBlockResp, &MakeNetMessage<SetOsdBlockRespMsg>},
    {OpCodes::kResyncProjectQuotaDataResp, &MakeNetMessage<ResyncProjectQuotaDataRespMsg>},
    {OpCodes::kSetLocalProjectIDResp, &MakeNetMessage<SetLocalProjectIDRespMsg>},
    {OpCodes::kMigrateFileResp, &MakeNetMessage<MigrateFileRespMsg>},
    {OpCodes::kSetLastECCommOverrideResp, &MakeNetMessage<SetLastECCommOverrideRespMsg>},
    {OpCodes::kWriteChunkResp, &MakeNetMessage<WriteChunkRespMsg>},
    {OpCodes::kFsyncLocalFileResp, &MakeNetMessage<FSyncLocalFileRespMsg>},
    {OpCodes::kFlockEntryResp, &MakeNetMessage<FLockEntryRespMsg>},
    {OpCodes::kFlockRangeResp, &MakeNetMessage<FLockRangeRespMsg>},
    {OpCodes::kFlockAppendResp, &MakeNetMessage<FLockAppendRespMsg>},
    {OpCodes::kAckNotifyResp, &MakeNetMessage<AckNotifyRespMsg>},
    {OpCodes::kBumpFileVersionResp, &MakeNetMessage<BumpFileVersionRespMsg>},
    {OpCodes::kSpecialResp, &MakeNetMessage<SpecialRespMsg>},
    {OpCodes::kSetRootNodeIDResp, &MakeNetMessage<SetRootNodeIDRespMsg>},
    {OpCodes::kMigrateChunkFileResp, &MakeNetMessage<MigrateChunkFileRespMsg>},
    {OpCodes::kMigrateLocalFileResp, &MakeNetMessage<MigrateLocalFileRespMsg>},
    {OpCodes::kConfigResp, &MakeNetMessage<ConfigRespMsg>},
    {OpCodes::kKvOpResp, &MakeNetMessage<KvOpRespMsg>},
    {OpCodes::kListChunkDirIncrementalResp, &MakeNetMessage<ListChunkDirIncrementalRespMsg>},
    {OpCodes::kGetOssResyncStatsResp, &MakeNetMessage<GetOssResyncStatsRespMsg>},
};
// clang-format on

}  // namespace

AbstractNetMessageFactory::AbstractNetMessageFactory() : responses_(new NetMessageCreator[kNumOpcodes]()) {
  for (const auto& r : kResponses) responses_[r.opcode] = r.make;
}

NetMessage* AbstractNetMessageFactory::CreateResponseMessage(uint16_t opcode) {
  NetMessageCreator make = responses_[opcode];
  return make ? make() : nullptr;
}

NetMessage* AbstractNetMessageFactory::CreateMessage(char* buffer, size_t size) {
  NetMessageHeader header;
  if (!NetMessageHeader::Parse(buffer, size, &header)) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Received an invalid msg={}", OpCodes::ToStr(OpCodes::kInvalid));
    return new SimpleMsg(OpCodes::kInvalid);
  }
  return CreateMessage(&header, buffer + NetMessageHeader::kLength, size - NetMessageHeader::kLength);
}

NetMessage* AbstractNetMessageFactory::CreateMessage(NetMessageHeader* header, char* payload, size_t size) {
  NetMessage* msg = CreateMessage(header->opcode);
  if (msg->opcode() == OpCodes::kInvalid) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Received an invalid msg={}", OpCodes::ToStr(header->opcode));
    return msg;
  }
  msg->header = *header;
  if ((header->featureFlags & ~msg->GetFeatureMask()) != 0) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Received a incompatible msg={} flags={:#x}",
                 OpCodes::ToStr(header->opcode), header->featureFlags);
    msg->header.opcode = OpCodes::kInvalid;
    return msg;
  }
  bool mirror_ok = msg->IsSupportMirroring() ? (header->mirrorFlags & ~NetMessageHeader::kMirrorFlagsMask) == 0
                                             : header->mirrorFlags == 0;
  if (!mirror_ok) {
    ZLOG_LIMITED(LogTopic::General, LogWarn, "Received a invalid msg={} flags={:#x}",
                 OpCodes::ToStr(header->opcode), header->mirrorFlags);
    msg->header.opcode = OpCodes::kInvalid;
    return msg;
  }
  if (!msg->DecodePayload(payload, size)) {
    ZLOG_LIMITED(LogTopic::General, LogInfo, "Failed to decode msg={} payload={}", OpCodes::ToStr(header->opcode),
                 size);
    msg->header.opcode = OpCodes::kInvalid;
    return msg;
  }
  return msg;
}
