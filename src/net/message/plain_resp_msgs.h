// The plain answer classes: each a generic shape with its opcode. Unless a
// row says otherwise the value is the ZarnErr result of the request, 0 = OK.
// Same threading as NetMessage.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/message/op_codes.h"
#include "net/message/simple_msgs.h"

class RemoveNodeRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRemoveNodeResp;
  explicit RemoveNodeRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class UnmapOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kUnmapOsdResp;
  explicit UnmapOsdRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DebugRespMsg : public SimpleStringMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kDebugResp;
  explicit DebugRespMsg(std::string_view t = {}) : SimpleStringMsg(kOpcode, t) {}
};

class RegisterOsdRespMsg : public SimpleUInt16Msg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRegisterOsdResp;
  explicit RegisterOsdRespMsg(uint16_t v = 0) : SimpleUInt16Msg(kOpcode, v) {}
};

class SetOsdConsistencyStatesRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetOsdConsistencyStatesResp;
  explicit SetOsdConsistencyStatesRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ChangeOsdConsistencyStatesRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kChangeOsdConsistencyStatesResp;
  explicit ChangeOsdConsistencyStatesRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ModifyPoolRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kModifyPoolResp;
  explicit ModifyPoolRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AddClientAccessRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kAddClientAccessResp;
  explicit AddClientAccessRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DeleteClientAccessRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kDeleteClientAccessResp;
  explicit DeleteClientAccessRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class MirrorPongMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMirrorPong;
  explicit MirrorPongMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AbortResyncingRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kAbortResyncResp;
  explicit AbortResyncingRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class CreateGroupsSnapshotRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kCreateGroupsSnapshotResp;
  explicit CreateGroupsSnapshotRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class OsdBalanceRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kOsdBalanceResp;
  explicit OsdBalanceRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AddCliAccessRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kAddCliAccessResp;
  explicit AddCliAccessRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DeleteCliAccessRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kDeleteCliAccessResp;
  explicit DeleteCliAccessRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AddOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kAddOsdResp;
  explicit AddOsdRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RmOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRmOsdResp;
  explicit RmOsdRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RegisterNewOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRegisterNewOsdResp;
  explicit RegisterNewOsdRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class UnregisterOldOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kUnregisterOldOsdResp;
  explicit UnregisterOldOsdRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DownOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kDownOsdResp;
  explicit DownOsdRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class UpOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kUpOsdResp;
  explicit UpOsdRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class GetLastpingpeerRespMsg : public SimpleInt64Msg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetLastPingPeerResp;
  explicit GetLastpingpeerRespMsg(int64_t v = 0) : SimpleInt64Msg(kOpcode, v) {}
};

class SetDirTieringRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetDirTieringResp;
  explicit SetDirTieringRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class S3FlushTieringCfgRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kFlushTieringCfgResp;
  explicit S3FlushTieringCfgRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class FlushKVRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kFlushKVResp;
  explicit FlushKVRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class S3RecoverTieringRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kS3RecoverTieringResp;
  explicit S3RecoverTieringRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class GetCliAccessModeRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetCliAccessModeResp;
  explicit GetCliAccessModeRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SyncRedoLogRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSyncRedoLogResp;
  explicit SyncRedoLogRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AbortTieringRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kAbortTieringResp;
  explicit AbortTieringRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetFileS3InfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetFileS3InfoResp;
  explicit SetFileS3InfoRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DeleteBucketlinkKvRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kDeleteBucketlinkKvResp;
  explicit DeleteBucketlinkKvRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetFileHotSizeRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetFileHotSizeResp;
  explicit SetFileHotSizeRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class S3BucketStateRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kS3BucketStateResp;
  explicit S3BucketStateRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class CleanS3LinkRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kCleanS3LinkResp;
  explicit CleanS3LinkRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DelKVRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kDelKVResp;
  explicit DelKVRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetOssPatternRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetOssPatternResp;
  explicit SetOssPatternRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RmDirRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRmDirResp;
  explicit RmDirRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class UnlinkFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kUnlinkFileResp;
  explicit UnlinkFileRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class UnlinkLocalFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kUnlinkLocalFileResp;
  explicit UnlinkLocalFileRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class TruncFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kTruncFileResp;
  explicit TruncFileRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RenameRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRenameResp;
  explicit RenameRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
  uint16_t GetFeatureMask() const override { return 0x1; }
};

class SetAttrRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetAttrResp;
  explicit SetAttrRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RmLocalDirRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRmLocalDirResp;
  explicit RmLocalDirRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class MovingDirInsertRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMovingDirInsertResp;
  explicit MovingDirInsertRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetDirPatternRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetDirPatternResp;
  explicit SetDirPatternRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RefreshEntryInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRefreshEntryInfoResp;
  explicit RefreshEntryInfoRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RmDirEntryRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRmDirEntryResp;
  explicit RmDirEntryRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RmRofFileInodeRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRmRofFileInodeResp;
  explicit RmRofFileInodeRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class MakeFileSystemRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMakeFileSystemResp;
  explicit MakeFileSystemRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class HardlinkRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kHardlinkResp;
  explicit HardlinkRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetQuotaRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetQuotaResp;
  explicit SetQuotaRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetExceededQuotaRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetExceededQuotaResp;
  explicit SetExceededQuotaRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class UpdateDirParentRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kUpdateDirParentResp;
  explicit UpdateDirParentRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ResyncLocalFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kResyncLocalFileResp;
  explicit ResyncLocalFileRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class OssResyncStartedRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kOssResyncStartedResp;
  explicit OssResyncStartedRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetLastMirrorCommOverrideRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetLastMirrorCommOverrideResp;
  explicit SetLastMirrorCommOverrideRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetOsdInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetOssInfoResp;
  explicit SetOsdInfoRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RemoveXAttrRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRemoveXattrResp;
  explicit RemoveXAttrRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetXAttrRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetXattrResp;
  explicit SetXAttrRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetDefaultQuotaRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetDefaultQuotaResp;
  explicit SetDefaultQuotaRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ResyncSessionStoreRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kResyncSessionStoreResp;
  explicit ResyncSessionStoreRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ResyncRawInodesRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kResyncRawInodesResp;
  explicit ResyncRawInodesRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DeleteProjectQuotaInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kDeleteProjectQuotaInfoResp;
  explicit DeleteProjectQuotaInfoRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AddQosInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kAddQosInfoResp;
  explicit AddQosInfoRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DeleteQosInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kDeleteQosInfoResp;
  explicit DeleteQosInfoRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class UpdateInodeDiskDataRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kUpdateInodeDiskDataResp;
  explicit UpdateInodeDiskDataRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ResyncKVRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kResyncKVResp;
  explicit ResyncKVRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ResyncKVLogRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kResyncKVLogResp;
  explicit ResyncKVLogRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RepairDatabaseRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kRepairDatabaseResp;
  explicit RepairDatabaseRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetOsdBlockRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetOsdBlockResp;
  explicit SetOsdBlockRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ResyncProjectQuotaDataRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kResyncProjectQuotaDataResp;
  explicit ResyncProjectQuotaDataRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetLocalProjectIDRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetLocalProjectIDResp;
  explicit SetLocalProjectIDRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class MigrateFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMigrateFileResp;
  explicit MigrateFileRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetLastECCommOverrideRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetLastECCommOverrideResp;
  explicit SetLastECCommOverrideRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class WriteChunkRespMsg : public SimpleInt64Msg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kWriteChunkResp;
  explicit WriteChunkRespMsg(int64_t v = 0) : SimpleInt64Msg(kOpcode, v) {}
};

class FSyncLocalFileRespMsg : public SimpleInt64Msg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kFsyncLocalFileResp;
  explicit FSyncLocalFileRespMsg(int64_t v = 0) : SimpleInt64Msg(kOpcode, v) {}
};

class FLockEntryRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kFlockEntryResp;
  explicit FLockEntryRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class FLockRangeRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kFlockRangeResp;
  explicit FLockRangeRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class FLockAppendRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kFlockAppendResp;
  explicit FLockAppendRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AckNotifyRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kAckNotifyResp;
  explicit AckNotifyRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class BumpFileVersionRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kBumpFileVersionResp;
  explicit BumpFileVersionRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetRootNodeIDRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kSetRootNodeIDResp;
  explicit SetRootNodeIDRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class MigrateChunkFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMigrateChunkFileResp;
  explicit MigrateChunkFileRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class MigrateLocalFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kMigrateLocalFileResp;
  explicit MigrateLocalFileRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};
