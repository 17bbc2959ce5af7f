// The plain answer classes: each a generic shape with its opcode. Unless a
// row says otherwise the value is the ZarnErr result of the request, 0 = OK.
// Same threading as NetMessage.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/message/simple_msgs.h"

class RemoveNodeRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1014;
  explicit RemoveNodeRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class UnmapOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1028;
  explicit UnmapOsdRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DebugRespMsg : public SimpleStringMsg {
 public:
  static constexpr uint16_t kOpcode = 1030;
  explicit DebugRespMsg(std::string_view t = {}) : SimpleStringMsg(kOpcode, t) {}
};

class RegisterOsdRespMsg : public SimpleUInt16Msg {
 public:
  static constexpr uint16_t kOpcode = 1042;
  explicit RegisterOsdRespMsg(uint16_t v = 0) : SimpleUInt16Msg(kOpcode, v) {}
};

class SetOsdConsistencyStatesRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1056;
  explicit SetOsdConsistencyStatesRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ChangeOsdConsistencyStatesRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1058;
  explicit ChangeOsdConsistencyStatesRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ModifyPoolRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1069;
  explicit ModifyPoolRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AddClientAccessRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1092;
  explicit AddClientAccessRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DeleteClientAccessRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1094;
  explicit DeleteClientAccessRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class MirrorPongMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1106;
  explicit MirrorPongMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AbortResyncingRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1108;
  explicit AbortResyncingRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class CreateGroupsSnapshotRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1110;
  explicit CreateGroupsSnapshotRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class OsdBalanceRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1114;
  explicit OsdBalanceRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AddCliAccessRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1118;
  explicit AddCliAccessRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DeleteCliAccessRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1120;
  explicit DeleteCliAccessRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AddOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1128;
  explicit AddOsdRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RmOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1130;
  explicit RmOsdRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RegisterNewOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1132;
  explicit RegisterNewOsdRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class UnregisterOldOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1134;
  explicit UnregisterOldOsdRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DownOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1136;
  explicit DownOsdRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class UpOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1138;
  explicit UpOsdRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class GetLastpingpeerRespMsg : public SimpleInt64Msg {
 public:
  static constexpr uint16_t kOpcode = 1144;
  explicit GetLastpingpeerRespMsg(int64_t v = 0) : SimpleInt64Msg(kOpcode, v) {}
};

class SetDirTieringRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1156;
  explicit SetDirTieringRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class S3FlushTieringCfgRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1158;
  explicit S3FlushTieringCfgRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class FlushKVRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1160;
  explicit FlushKVRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class S3RecoverTieringRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1168;
  explicit S3RecoverTieringRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class GetCliAccessModeRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1179;
  explicit GetCliAccessModeRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SyncRedoLogRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1181;
  explicit SyncRedoLogRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AbortTieringRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1185;
  explicit AbortTieringRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetFileS3InfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1187;
  explicit SetFileS3InfoRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DeleteBucketlinkKvRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1189;
  explicit DeleteBucketlinkKvRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetFileHotSizeRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1191;
  explicit SetFileHotSizeRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class S3BucketStateRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1195;
  explicit S3BucketStateRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class CleanS3LinkRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1197;
  explicit CleanS3LinkRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DelKVRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1211;
  explicit DelKVRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetOssPatternRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 1219;
  explicit SetOssPatternRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RmDirRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2004;
  explicit RmDirRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class UnlinkFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2008;
  explicit UnlinkFileRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class UnlinkLocalFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2012;
  explicit UnlinkLocalFileRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class TruncFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2020;
  explicit TruncFileRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RenameRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2024;
  explicit RenameRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
  uint16_t GetFeatureMask() const override { return 0x1; }
};

class SetAttrRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2026;
  explicit SetAttrRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RmLocalDirRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2040;
  explicit RmLocalDirRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class MovingDirInsertRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2044;
  explicit MovingDirInsertRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetDirPatternRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2048;
  explicit SetDirPatternRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RefreshEntryInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2056;
  explicit RefreshEntryInfoRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RmDirEntryRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2058;
  explicit RmDirEntryRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RmRofFileInodeRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2064;
  explicit RmRofFileInodeRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class MakeFileSystemRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2070;
  explicit MakeFileSystemRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class HardlinkRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2072;
  explicit HardlinkRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetQuotaRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2076;
  explicit SetQuotaRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetExceededQuotaRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2078;
  explicit SetExceededQuotaRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class UpdateDirParentRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2082;
  explicit UpdateDirParentRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ResyncLocalFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2084;
  explicit ResyncLocalFileRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class OssResyncStartedRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2088;
  explicit OssResyncStartedRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetLastMirrorCommOverrideRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2096;
  explicit SetLastMirrorCommOverrideRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetOsdInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2100;
  explicit SetOsdInfoRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RemoveXAttrRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2106;
  explicit RemoveXAttrRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetXAttrRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2108;
  explicit SetXAttrRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetDefaultQuotaRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2112;
  explicit SetDefaultQuotaRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ResyncSessionStoreRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2114;
  explicit ResyncSessionStoreRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ResyncRawInodesRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2116;
  explicit ResyncRawInodesRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DeleteProjectQuotaInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2124;
  explicit DeleteProjectQuotaInfoRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AddQosInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2130;
  explicit AddQosInfoRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class DeleteQosInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2132;
  explicit DeleteQosInfoRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class UpdateInodeDiskDataRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2142;
  explicit UpdateInodeDiskDataRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ResyncKVRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2144;
  explicit ResyncKVRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ResyncKVLogRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2150;
  explicit ResyncKVLogRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class RepairDatabaseRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2156;
  explicit RepairDatabaseRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetOsdBlockRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2158;
  explicit SetOsdBlockRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class ResyncProjectQuotaDataRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2160;
  explicit ResyncProjectQuotaDataRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetLocalProjectIDRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2176;
  explicit SetLocalProjectIDRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class MigrateFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2182;
  explicit MigrateFileRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetLastECCommOverrideRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 2200;
  explicit SetLastECCommOverrideRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class WriteChunkRespMsg : public SimpleInt64Msg {
 public:
  static constexpr uint16_t kOpcode = 3010;
  explicit WriteChunkRespMsg(int64_t v = 0) : SimpleInt64Msg(kOpcode, v) {}
};

class FSyncLocalFileRespMsg : public SimpleInt64Msg {
 public:
  static constexpr uint16_t kOpcode = 3014;
  explicit FSyncLocalFileRespMsg(int64_t v = 0) : SimpleInt64Msg(kOpcode, v) {}
};

class FLockEntryRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 3026;
  explicit FLockEntryRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class FLockRangeRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 3028;
  explicit FLockRangeRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class FLockAppendRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 3030;
  explicit FLockAppendRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class AckNotifyRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 3032;
  explicit AckNotifyRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class BumpFileVersionRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 3034;
  explicit BumpFileVersionRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class SetRootNodeIDRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 7118;
  explicit SetRootNodeIDRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class MigrateChunkFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 9004;
  explicit MigrateChunkFileRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};

class MigrateLocalFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kOpcode = 9006;
  explicit MigrateLocalFileRespMsg(int32_t v = 0) : SimpleIntMsg(kOpcode, v) {}
};
