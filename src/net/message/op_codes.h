// The opcodes of the wire protocol and their names for log lines, from one
// list: an opcode named in code has its log text (or none) in the same row.
// The name table is built once, on the first call (thread-safe static
// initialisation), and only read afterwards, so any thread may call ToStr at
// any time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// One row per opcode, ascending. ZARN_OP(enumerator, opcode, log text);
// ZARN_OP_UNNAMED(enumerator, opcode) for an opcode whose log lines show its
// number. An answer is as a rule its request plus one with "Resp"; the log
// texts that break that rule (or misspell it) are the protocol's own and stay
// as they are, while the enumerators follow the message classes.
// clang-format off
#define ZARN_OPCODE_LIST(ZARN_OP, ZARN_OP_UNNAMED) \
  ZARN_OP(kInvalid, 0, "Invalid") \
  ZARN_OP(kRemoveNode, 1013, "RemoveNode") \
  ZARN_OP(kRemoveNodeResp, 1014, "RemoveNodeResp") \
  ZARN_OP(kGetNodes, 1017, "GetNodes") \
  ZARN_OP(kGetNodesResp, 1018, "GetNodesResp") \
  ZARN_OP(kHeartbeatRequest, 1019, "HeartbeatRequest") \
  ZARN_OP(kHeartbeat, 1020, "Heartbeat") \
  ZARN_OP(kGetNodeCapacityPools, 1021, "GetNodeCapacityPools") \
  ZARN_OP(kGetNodeCapacityPoolsResp, 1022, "GetNodeCapacityPoolsResp") \
  ZARN_OP(kMapOsds, 1023, "MapOsds") \
  ZARN_OP(kMapOsdsResp, 1024, "MapOsdsResp") \
  ZARN_OP(kGetOsdMappings, 1025, "GetOsdMappings") \
  ZARN_OP(kGetOsdMappingsResp, 1026, "GetOsdMappingsResp") \
  ZARN_OP(kUnmapOsd, 1027, "UnmapOsd") \
  ZARN_OP(kUnmapOsdResp, 1028, "UnmapOsdResp") \
  ZARN_OP(kDebug, 1029, "Debug") \
  ZARN_OP(kDebugResp, 1030, "DebugResp") \
  ZARN_OP(kGetClientStats, 1031, "GetClientStats") \
  ZARN_OP(kGetClientStatsResp, 1032, "GetClientStatsResp") \
  ZARN_OP(kRefreshCapacityPools, 1035, "RefreshCapacityPools") \
  ZARN_OP(kRegisterNode, 1039, "RegisterNode") \
  ZARN_OP(kRegisterNodeResp, 1040, "RegisterNodeResp") \
  ZARN_OP(kRegisterOsd, 1041, "RegisterOsd") \
  ZARN_OP(kRegisterOsdResp, 1042, "RegisterOsdResp") \
  ZARN_OP(kSetMirrorGroup, 1045, "SetMirrorGroup") \
  ZARN_OP(kSetMirrorGroupResp, 1046, "SetMirrorGroupResp") \
  ZARN_OP(kGetMirrorGroups, 1047, "GetMirrorGroups") \
  ZARN_OP(kGetMirrorGroupsResp, 1048, "GetMirrorGroupsResp") \
  ZARN_OP(kGetOsdStates, 1049, "GetOsdStates") \
  ZARN_OP(kGetOsdStatesResp, 1050, "GetOsdStatesResp") \
  ZARN_OP(kRefreshOsdStates, 1051, "RefreshOsdStates") \
  ZARN_OP(kRefreshNicsStates, 1052, "RefreshNicsStates") \
  ZARN_OP(kGetStatesAndMirrorGroups, 1053, "GetStatesAndMirrorGroups") \
  ZARN_OP(kGetStatesAndMirrorGroupsResp, 1054, "GetStatesAndMirrorGroupsResp") \
  ZARN_OP(kSetOsdConsistencyStates, 1055, "SetOsdConsistencyStates") \
  ZARN_OP(kSetOsdConsistencyStatesResp, 1056, "SetOsdConsistencyStatesResp") \
  ZARN_OP(kChangeOsdConsistencyStates, 1057, "ChangeOsdConsistencyStates") \
  ZARN_OP(kChangeOsdConsistencyStatesResp, 1058, "ChangeOsdConsistencyStatesResp") \
  ZARN_OP(kPublishCapacities, 1059, "PublishCapacities") \
  ZARN_OP(kRemoveMirrorGroup, 1060, "RemoveMirrorGroup") \
  ZARN_OP(kRemoveMirrorGroupResp, 1061, "RemoveMirrorGroupResp") \
  ZARN_OP(kGetOsdConsistencyStates, 1062, "GetOsdConsistencyStates") \
  ZARN_OP(kGetOsdConsistencyStatesResp, 1063, "GetOsdConsistencyStatesResp") \
  ZARN_OP(kAddPool, 1064, "AddPool") \
  ZARN_OP(kAddPoolResp, 1065, "AddPoolResp") \
  ZARN_OP(kGetPool, 1066, "GetPool") \
  ZARN_OP(kGetPoolResp, 1067, "GetPoolResp") \
  ZARN_OP(kModifyPool, 1068, "ModifyPool") \
  ZARN_OP(kModifyPoolResp, 1069, "ModifyPoolResp") \
  ZARN_OP(kRefreshPool, 1070, "RefreshPool") \
  ZARN_OP(kRemovePool, 1071, "RemovePool") \
  ZARN_OP(kRemovePoolResp, 1072, "RemovePoolResp") \
  ZARN_OP(kMapZones, 1073, "MapZones") \
  ZARN_OP(kMapZonesResp, 1074, "MapZonesResp") \
  ZARN_OP(kGetZoneMappings, 1075, "GetZoneMappings") \
  ZARN_OP(kGetZoneMappingsResp, 1076, "GetZoneMappingsResp") \
  ZARN_OP(kSetStandbyGroup, 1077, "SetStandbyGroup") \
  ZARN_OP(kSetStandbyGroupResp, 1078, "SetStandbyGroupResp") \
  ZARN_OP(kGetStandbyGroups, 1079, "GetStandbyGroups") \
  ZARN_OP(kGetStandbyGroupsResp, 1080, "GetStandbyGroupsResp") \
  ZARN_OP(kRemoveStandbyGroup, 1081, "RemoveStandbyGroup") \
  ZARN_OP(kRemoveStandbyGroupResp, 1082, "RemoveStandbyGroupResp") \
  ZARN_OP_UNNAMED(kGetRealMirrorGroups, 1083) \
  ZARN_OP_UNNAMED(kGetRealMirrorGroupsResp, 1084) \
  ZARN_OP(kConfig, 1088, "Config") \
  ZARN_OP(kConfigResp, 1089, "ConfigResp") \
  ZARN_OP(kRefreshConfig, 1090, "RefreshConfig") \
  ZARN_OP(kAddClientAccess, 1091, "AddClientAccess") \
  ZARN_OP(kAddClientAccessResp, 1092, "AddClientAccessResp") \
  ZARN_OP(kDeleteClientAccess, 1093, "DeleteClientAccess") \
  ZARN_OP(kDeleteClientAccessResp, 1094, "DeleteClientAccessResp") \
  ZARN_OP(kListClientAccessMap, 1095, "ListClientAccessMap") \
  ZARN_OP(kListClientAccessMapResp, 1096, "ListClientAccessMapResp") \
  ZARN_OP(kGetClientAccessMode, 1097, "GetClientAccessMode") \
  ZARN_OP(kGetClientAccessModeResp, 1098, "GetClientAccessModeResp") \
  ZARN_OP(kMirrorPing, 1105, "MirrorPing") \
  ZARN_OP(kMirrorPong, 1106, "MirrorPong") \
  ZARN_OP(kAbortResync, 1107, "AbortResync") \
  ZARN_OP(kAbortResyncResp, 1108, "AbortResyncResp") \
  ZARN_OP(kCreateGroupsSnapshot, 1109, "CreateGroupsSnapshot") \
  ZARN_OP(kCreateGroupsSnapshotResp, 1110, "CreateGroupsSnapshotResp") \
  ZARN_OP(kGetGroupsSnapshot, 1111, "GetGroupsSnapshot") \
  ZARN_OP(kGetGroupsSnapshotResp, 1112, "GetGroupsSnapshotResp") \
  ZARN_OP(kOsdBalance, 1113, "OsdBalance") \
  ZARN_OP(kOsdBalanceResp, 1114, "OsdBalanceResp") \
  ZARN_OP(kGetVersion, 1115, "GetVersion") \
  ZARN_OP(kGetVersionResp, 1116, "GetVersionResp") \
  ZARN_OP(kAddCliAccess, 1117, "AddCliAccess") \
  ZARN_OP(kAddCliAccessResp, 1118, "AddCliAccessResp") \
  ZARN_OP(kDeleteCliAccess, 1119, "DeleteCliAccess") \
  ZARN_OP(kDeleteCliAccessResp, 1120, "DeleteCliAccessResp") \
  ZARN_OP(kListCliAccessMap, 1121, "ListCliAccessMap") \
  ZARN_OP(kListCliAccessMapResp, 1122, "ListCliAccessMapResp") \
  ZARN_OP(kRenameQos, 1123, "RenameQos") \
  ZARN_OP(kRenameQosResp, 1124, "RenameQosResp") \
  ZARN_OP(kRenameProjQuota, 1125, "RenameProjQuota") \
  ZARN_OP(kRenameProjQuotaResp, 1126, "RenameProjQuotaResp") \
  ZARN_OP(kAddOsd, 1127, "AddOsd") \
  ZARN_OP(kAddOsdResp, 1128, "AddOsdResp") \
  ZARN_OP(kRmOsd, 1129, "RmOsd") \
  ZARN_OP(kRmOsdResp, 1130, "RmOsdResp") \
  ZARN_OP(kRegisterNewOsd, 1131, "RegisterNewOsd") \
  ZARN_OP(kRegisterNewOsdResp, 1132, "RegisterNewOsdResp") \
  ZARN_OP(kUnregisterOldOsd, 1133, "UnregisterOldOsd") \
  ZARN_OP(kUnregisterOldOsdResp, 1134, "UnregisterOldOsdResp") \
  ZARN_OP(kDownOsd, 1135, "DownOsd") \
  ZARN_OP(kDownOsdResp, 1136, "DownOsdResp") \
  ZARN_OP(kUpOsd, 1137, "UpOsd") \
  ZARN_OP(kUpOsdResp, 1138, "UpOsdResp") \
  ZARN_OP(kGetLastPingPeer, 1143, "GetLastPingPeer") \
  ZARN_OP(kGetLastPingPeerResp, 1144, "GetLastPingPerrResp") \
  ZARN_OP(kGetS3Info, 1145, "GetS3Info") \
  ZARN_OP(kGetS3InfoResp, 1146, "GetS3InfoREsp") \
  ZARN_OP(kRefreshS3Info, 1147, "RefreshS3Info") \
  ZARN_OP(kRenameTiering, 1149, "RenameTiering") \
  ZARN_OP(kRenameTieringResp, 1150, "RenameTieringResp") \
  ZARN_OP(kBucketInfo, 1151, "BucketInfo") \
  ZARN_OP(kBucketInfoResp, 1152, "BucketInfoResp") \
  ZARN_OP(kS3TieringInfo, 1153, "S3TieringInfo") \
  ZARN_OP(kS3TieringInfoResp, 1154, "S3TieringInfoResp") \
  ZARN_OP(kSetDirTiering, 1155, "SetDirTiering") \
  ZARN_OP(kSetDirTieringResp, 1156, "SetDirTieringResp") \
  ZARN_OP(kFlushTieringCfg, 1157, "FlushTieringCfg") \
  ZARN_OP(kFlushTieringCfgResp, 1158, "FlushTieringCfgResp") \
  ZARN_OP(kFlushKV, 1159, "FlushKV") \
  ZARN_OP(kFlushKVResp, 1160, "FlushKVResp") \
  ZARN_OP(kGetOsdCapacityReport, 1163, "GetOsdCapacityReport") \
  ZARN_OP(kGetOsdCapacityReportResp, 1164, "GetOsdCapacityReportResp") \
  ZARN_OP_UNNAMED(kListTieringFileStatistic, 1165) \
  ZARN_OP_UNNAMED(kListTieringFileStatisticResp, 1166) \
  ZARN_OP_UNNAMED(kS3RecoverTieringResp, 1168) \
  ZARN_OP_UNNAMED(kListS3TieringRecoverStat, 1169) \
  ZARN_OP_UNNAMED(kListS3TieringRecoverStatResp, 1170) \
  ZARN_OP_UNNAMED(kGetAllMgrIp, 1173) \
  ZARN_OP_UNNAMED(kGetAllMgrIpResp, 1174) \
  ZARN_OP(kCheckClient, 1175, "CheckClient") \
  ZARN_OP_UNNAMED(kUnnamed1176, 1176) \
  ZARN_OP_UNNAMED(kGetCliAccessModeResp, 1179) \
  ZARN_OP_UNNAMED(kSyncRedoLogResp, 1181) \
  ZARN_OP_UNNAMED(kS3TieringStat, 1182) \
  ZARN_OP_UNNAMED(kS3TieringStatResp, 1183) \
  ZARN_OP_UNNAMED(kAbortTiering, 1184) \
  ZARN_OP_UNNAMED(kAbortTieringResp, 1185) \
  ZARN_OP_UNNAMED(kSetFileS3InfoResp, 1187) \
  ZARN_OP_UNNAMED(kDeleteBucketlinkKvResp, 1189) \
  ZARN_OP_UNNAMED(kSetFileHotSizeResp, 1191) \
  ZARN_OP(kKvOp, 1192, "KvOp") \
  ZARN_OP(kKvOpResp, 1193, "KvOpResp") \
  ZARN_OP(kS3BucketState, 1194, "S3BucketState") \
  ZARN_OP(kS3BucketStateResp, 1195, "S3BucketStateResp") \
  ZARN_OP(kCleanS3Link, 1196, "CleanS3Link") \
  ZARN_OP(kCleanS3LinkResp, 1197, "CleanS3LinkResp") \
  ZARN_OP(kRecycle, 1198, "Recycle") \
  ZARN_OP(kRecycleResp, 1199, "RecycleResp") \
  ZARN_OP(kRecycleMdsOp, 1200, "RecycleMdsOp") \
  ZARN_OP(kRecycleMdsOpResp, 1201, "RecycleMdsOpResp") \
  ZARN_OP(kRefreshRecycleInfo, 1202, "RefreshRecycleInfo") \
  ZARN_OP(kRecycleDeleteFile, 1204, "RecycleDeleteFile") \
  ZARN_OP(kRecycleDeleteFileResp, 1205, "RecycleDeleteFileResp") \
  ZARN_OP(kDisposalSlaveRecycle, 1206, "DisposalSlaveRecycle") \
  ZARN_OP(kDisposalSlaveRecycleResp, 1207, "DisposalSlaveRecycleResp") \
  ZARN_OP(kRecycleTaskOp, 1208, "RecycleTaskOp") \
  ZARN_OP(kRecycleTaskOpResp, 1209, "RecycleTaskOpResp") \
  ZARN_OP_UNNAMED(kDelKV, 1210) \
  ZARN_OP_UNNAMED(kDelKVResp, 1211) \
  ZARN_OP(kSetECGroup, 1212, "SetECGroup") \
  ZARN_OP(kSetECGroupResp, 1213, "SetECGroupResp") \
  ZARN_OP(kGetECGroups, 1214, "GetECGroups") \
  ZARN_OP(kGetECGroupsResp, 1215, "GetECGroupsResp") \
  ZARN_OP(kRemoveECGroup, 1216, "RemoveECGroup") \
  ZARN_OP(kRemoveECGroupResp, 1217, "RemoveECGroupResp") \
  ZARN_OP(kSetOssPattern, 1218, "SetOssPattern") \
  ZARN_OP_UNNAMED(kSetOssPatternResp, 1219) \
  ZARN_OP(kQueryWorkTime, 1222, "QueryWorkTime") \
  ZARN_OP(kQueryWorkTimeResp, 1223, "QueryWorkTimeResp") \
  ZARN_OP(kPublishNicsStates, 1224, "PublishNicsStates") \
  ZARN_OP_UNNAMED(kPublishNicsStatesResp, 1225) \
  ZARN_OP_UNNAMED(kDumpNicStatus, 1228) \
  ZARN_OP_UNNAMED(kDumpNicStatusResp, 1229) \
  ZARN_OP(kGetClusterInfo, 1230, "GetClusterInfo") \
  ZARN_OP(kGetClusterInfoResp, 1231, "GetClusterInfoResp") \
  ZARN_OP(kMkDir, 2001, "MkDir") \
  ZARN_OP(kMkDirResp, 2002, "MkDirResp") \
  ZARN_OP(kRmDir, 2003, "RmDir") \
  ZARN_OP(kRmDirResp, 2004, "RmDirResp") \
  ZARN_OP(kMkFile, 2005, "MkFile") \
  ZARN_OP(kMkFileResp, 2006, "MkFileResp") \
  ZARN_OP(kUnlinkFile, 2007, "UnlinkFile") \
  ZARN_OP(kUnlinkFileResp, 2008, "UnlinkFileResp") \
  ZARN_OP(kUnlinkLocalFile, 2011, "UnlinkLocalFile") \
  ZARN_OP(kUnlinkLocalFileResp, 2012, "UnlinkFileResp") \
  ZARN_OP(kStat, 2015, "Stat") \
  ZARN_OP(kStatResp, 2016, "StatResp") \
  ZARN_OP(kGetChunkFileAttribs, 2017, "GetChunkFileAttribs") \
  ZARN_OP(kGetChunkFileAttribsResp, 2018, "GetChunkFileAttribsResp") \
  ZARN_OP(kTruncFile, 2019, "TruncFile") \
  ZARN_OP(kTruncFileResp, 2020, "TruncFileResp") \
  ZARN_OP(kTruncLocalFile, 2021, "TruncLocalFile") \
  ZARN_OP(kTruncLocalFileResp, 2022, "TruncLocalFileResp") \
  ZARN_OP(kRename, 2023, "Rename") \
  ZARN_OP(kRenameResp, 2024, "RenameResp") \
  ZARN_OP(kSetAttr, 2025, "SetAttr") \
  ZARN_OP(kSetAttrResp, 2026, "SetAttrResp") \
  ZARN_OP(kListDirFromOffset, 2029, "ListDirFromOffset") \
  ZARN_OP(kListDirFromOffsetResp, 2030, "ListDirFromOffsetResp") \
  ZARN_OP(kStatOsdPath, 2031, "StatOsdPath") \
  ZARN_OP(kStatOsdPathResp, 2032, "StatOsdPathResp") \
  ZARN_OP(kSetLocalAttr, 2033, "SetLocalAttr") \
  ZARN_OP(kSetLocalAttrResp, 2034, "SetLocalAttrResp") \
  ZARN_OP(kLocateOwnerMDS, 2035, "LocateOwnerMDS") \
  ZARN_OP(kLocateOwnerMDSResp, 2036, "LocateOwnerMDSResp") \
  ZARN_OP(kMkLocalDir, 2037, "MkLocalDir") \
  ZARN_OP(kMkLocalDirResp, 2038, "MkLocalDirResp") \
  ZARN_OP(kRmLocalDir, 2039, "RmLocalDir") \
  ZARN_OP(kRmLocalDirResp, 2040, "RmLocalDirResp") \
  ZARN_OP(kMovingFileInsert, 2041, "MovingFileInsert") \
  ZARN_OP(kMovingFileInsertResp, 2042, "MovingFileInsertResp") \
  ZARN_OP(kMovingDirInsert, 2043, "MovingDirInsert") \
  ZARN_OP(kMovingDirInsertResp, 2044, "MovingDirInsertResp") \
  ZARN_OP(kGetEntryInfo, 2045, "GetEntryInfo") \
  ZARN_OP(kGetEntryInfoResp, 2046, "GetEntryInfoResp") \
  ZARN_OP(kSetDirPattern, 2047, "SetDirPattern") \
  ZARN_OP(kSetDirPatternResp, 2048, "SetDirPatternResp") \
  ZARN_OP(kSetDentry, 2049, "SetDentry") \
  ZARN_OP(kSetDentryResp, 2050, "SetDentryResp") \
  ZARN_OP(kGetHighResStats, 2051, "GetHighResStats") \
  ZARN_OP(kGetHighResStatsResp, 2052, "GetHighResStatsResp") \
  ZARN_OP(kMkFileWithPattern, 2053, "MkFileWithPattern") \
  ZARN_OP(kMkFileWithPatternResp, 2054, "MkFileWithPatternResp") \
  ZARN_OP(kRefreshEntryInfo, 2055, "RefreshEntryInfo") \
  ZARN_OP(kRefreshEntryInfoResp, 2056, "RefreshEntryInfoResp") \
  ZARN_OP(kRmDirEntry, 2057, "RmDirEntry") \
  ZARN_OP(kRmDirEntryResp, 2058, "RmDirEntryResp") \
  ZARN_OP(kLookup, 2059, "Lookup") \
  ZARN_OP(kLookupResp, 2060, "LookupResp") \
  ZARN_OP_UNNAMED(kMovingDentryInsertResp, 2062) \
  ZARN_OP_UNNAMED(kRmRofFileInodeResp, 2064) \
  ZARN_OP(kMakeFileSystem, 2069, "MakeFileSystem") \
  ZARN_OP(kMakeFileSystemResp, 2070, "MakeFileSystemResp") \
  ZARN_OP(kHardlink, 2071, "Hardlink") \
  ZARN_OP(kHardlinkResp, 2072, "HardlinkResp") \
  ZARN_OP(kSetQuota, 2075, "SetQuota") \
  ZARN_OP(kSetQuotaResp, 2076, "SetQuotaResp") \
  ZARN_OP(kSetExceededQuota, 2077, "SetExceededQuota") \
  ZARN_OP(kSetExceededQuotaResp, 2078, "SetExceededQuotaResp") \
  ZARN_OP(kRequestExceededQuota, 2079, "RequestExceededQuota") \
  ZARN_OP(kRequestExceededQuotaResp, 2080, "RequestExceededQuotaResp") \
  ZARN_OP(kUpdateDirParent, 2081, "UpdateDirParent") \
  ZARN_OP(kUpdateDirParentResp, 2082, "UpdateDirParentResp") \
  ZARN_OP(kResyncLocalFile, 2083, "ResyncLocalFile") \
  ZARN_OP(kResyncLocalFileResp, 2084, "ResyncLocalFileResp") \
  ZARN_OP(kOssResyncStarted, 2087, "OssResycnStarted") \
  ZARN_OP(kOssResyncStartedResp, 2088, "OssResycnStartedResp") \
  ZARN_OP(kListChunkDirIncremental, 2089, "ListChunkDirIncremental") \
  ZARN_OP(kListChunkDirIncrementalResp, 2090, "ListChunkDirIncrementalResp") \
  ZARN_OP(kRmChunkPaths, 2091, "RmChunkPaths") \
  ZARN_OP(kRmChunkPathsResp, 2092, "RmChunkPathsResp") \
  ZARN_OP(kGetOssResyncStats, 2093, "GetOssResyncStats") \
  ZARN_OP(kGetOssResyncStatsResp, 2094, "GetOssResyncStatsResp") \
  ZARN_OP(kSetLastMirrorCommOverride, 2095, "SetLastMirrorCommOverride") \
  ZARN_OP(kSetLastMirrorCommOverrideResp, 2096, "SetLastMirrorCommOverrideResp") \
  ZARN_OP(kGetQuotaInfo, 2097, "GetQuotaInfo") \
  ZARN_OP(kGetQuotaInfoResp, 2098, "GetQuotaInfoResp") \
  ZARN_OP(kSetOssInfo, 2099, "SetOssInfo") \
  ZARN_OP(kSetOssInfoResp, 2100, "SetOssInfoResp") \
  ZARN_OP(kListXattr, 2101, "ListXattr") \
  ZARN_OP(kListXattrResp, 2102, "ListXattrResp") \
  ZARN_OP(kGetXattr, 2103, "GetXattr") \
  ZARN_OP(kGetXattrResp, 2104, "GetXattrResp") \
  ZARN_OP(kRemoveXattr, 2105, "RemoveXattr") \
  ZARN_OP(kRemoveXattrResp, 2106, "RemoveXattrResp") \
  ZARN_OP(kSetXattr, 2107, "SetXattr") \
  ZARN_OP(kSetXattrResp, 2108, "SetXattrResp") \
  ZARN_OP(kGetDefaultQuota, 2109, "GetDefaultQuota") \
  ZARN_OP(kGetDefaultQuotaResp, 2110, "GetDefaultQuotaResp") \
  ZARN_OP(kSetDefaultQuota, 2111, "SetDefaultQuota") \
  ZARN_OP(kSetDefaultQuotaResp, 2112, "SetDefaultQuotaResp") \
  ZARN_OP(kResyncSessionStore, 2113, "ResyncSessionStore") \
  ZARN_OP(kResyncSessionStoreResp, 2114, "ResyncSessionStoreResp") \
  ZARN_OP(kResyncRawInodes, 2115, "ResyncRawInodes") \
  ZARN_OP(kResyncRawInodesResp, 2116, "ResyncRawInodesResp") \
  ZARN_OP(kGetMdsResyncStats, 2117, "GetMdsResyncStats") \
  ZARN_OP(kGetMdsResyncStatsResp, 2118, "GetMdsResyncStatsResp") \
  ZARN_OP(kListProjectQuotaInfo, 2119, "ListProjectQuotaInfo") \
  ZARN_OP(kListProjectQuotaInfoResp, 2120, "ListProjectQuotaInfoResp") \
  ZARN_OP(kAddProjectQuotaInfo, 2121, "AddProjectQuotaInfo") \
  ZARN_OP(kAddProjectQuotaInfoResp, 2122, "AddProjectQuotaInfoResp") \
  ZARN_OP(kDeleteProjectQuotaInfo, 2123, "DeleteProjectQuotaInfo") \
  ZARN_OP(kDeleteProjectQuotaInfoResp, 2124, "DeleteProjectQuotaInfoResp") \
  ZARN_OP(kGetProjectQuotaData, 2125, "GetProjectQuotaData") \
  ZARN_OP(kGetProjectQuotaDataResp, 2126, "GetProjectQuotaDataResp") \
  ZARN_OP(kListQosInfo, 2127, "ListQosInfo") \
  ZARN_OP(kListQosInfoResp, 2128, "ListQosInfoResp") \
  ZARN_OP(kAddQosInfo, 2129, "AddQosInfo") \
  ZARN_OP(kAddQosInfoResp, 2130, "AddQosInfoResp") \
  ZARN_OP(kDeleteQosInfo, 2131, "DeleteQosInfo") \
  ZARN_OP(kDeleteQosInfoResp, 2132, "DeleteQosInfoResp") \
  ZARN_OP(kGetSlaInfo, 2133, "GetSlaInfo") \
  ZARN_OP(kGetSlaInfoResp, 2134, "GetSlaInfoResp") \
  ZARN_OP(kGetAnalysisInfo, 2135, "GetAnalysisInfo") \
  ZARN_OP(kGetAnalysisInfoResp, 2136, "GetAnalysisInfoResp") \
  ZARN_OP(kTieringCheckClean, 2137, "TieringCheckClean") \
  ZARN_OP(kTieringCheckCleanResp, 2138, "TieringCheckCleanResp") \
  ZARN_OP(kUpdateInodeDiskData, 2141, "UpdateInodeDiskData") \
  ZARN_OP(kUpdateInodeDiskDataResp, 2142, "UpdateInodeDiskDataResp") \
  ZARN_OP(kResyncKV, 2143, "ResyncKV") \
  ZARN_OP(kResyncKVResp, 2144, "ResyncKVResp") \
  ZARN_OP(kResyncKVLog, 2149, "ResyncKVLog") \
  ZARN_OP(kResyncKVLogResp, 2150, "ResyncKVLogResp") \
  ZARN_OP(kGetMdsXattr, 2151, "GetMdsXattr") \
  ZARN_OP(kGetMdsXattrResp, 2152, "GetMdsXattrResp") \
  ZARN_OP(kRepairDatabase, 2155, "RepairDatabase") \
  ZARN_OP(kRepairDatabaseResp, 2156, "RepairDatabaseResp") \
  ZARN_OP(kSetOsdBlock, 2157, "SetOsdBlock") \
  ZARN_OP(kSetOsdBlockResp, 2158, "SetOsdBlockResp") \
  ZARN_OP_UNNAMED(kResyncProjectQuotaDataResp, 2160) \
  ZARN_OP(kGetQosClientInfo, 2161, "GetQosClientInfo") \
  ZARN_OP(kGetQosClientInfoResp, 2162, "GetQosClientInfoResp") \
  ZARN_OP(kDeleteDisposalEntries, 2163, "DeleteDisposalEntries") \
  ZARN_OP(kDeleteDisposalEntriesResp, 2164, "DeleteDisposalEntriesResp") \
  ZARN_OP(kGetS3TieringStats, 2169, "GetS3TieringStats") \
  ZARN_OP(kGetS3TieringStatsResp, 2170, "GetS3TieringStatsResp") \
  ZARN_OP(kBatchStat, 2171, "BatchStat") \
  ZARN_OP(kBatchStatResp, 2172, "BatchStatResp") \
  ZARN_OP_UNNAMED(kSetProjectIDResp, 2174) \
  ZARN_OP_UNNAMED(kSetLocalProjectID, 2175) \
  ZARN_OP_UNNAMED(kSetLocalProjectIDResp, 2176) \
  ZARN_OP_UNNAMED(kGetS3TieringResyncData, 2179) \
  ZARN_OP_UNNAMED(kGetS3TieringResyncDataResp, 2180) \
  ZARN_OP_UNNAMED(kMigrateFile, 2181) \
  ZARN_OP_UNNAMED(kMigrateFileResp, 2182) \
  ZARN_OP(kBucketLinkOp, 2183, "BucketLinkOp") \
  ZARN_OP(kBucketLinkOpResp, 2184, "BucketLinkOpResp") \
  ZARN_OP(kBlockIOOp, 2185, "BlockIOOp") \
  ZARN_OP(kBlockIOOpResp, 2186, "BlockIOOpResp") \
  ZARN_OP_UNNAMED(kBucketLinkChunkOp, 2187) \
  ZARN_OP_UNNAMED(kBucketLinkChunkOpResp, 2188) \
  ZARN_OP_UNNAMED(kBucketLinkFileOpResp, 2190) \
  ZARN_OP_UNNAMED(kListLogAuditInfo, 2191) \
  ZARN_OP_UNNAMED(kListLogAuditInfoResp, 2192) \
  ZARN_OP_UNNAMED(kReMkFileFromRecyclingResp, 2198) \
  ZARN_OP_UNNAMED(kSetLastECCommOverride, 2199) \
  ZARN_OP_UNNAMED(kSetLastECCommOverrideResp, 2200) \
  ZARN_OP_UNNAMED(kGetOssECResyncStats, 2201) \
  ZARN_OP_UNNAMED(kGetOssECResyncStatsResp, 2202) \
  ZARN_OP_UNNAMED(kGetECRedoStatus, 2203) \
  ZARN_OP_UNNAMED(kGetECRedoStatusResp, 2204) \
  ZARN_OP_UNNAMED(kECRedoPrepareData, 2205) \
  ZARN_OP_UNNAMED(kECRedoPrepareDataResp, 2206) \
  ZARN_OP_UNNAMED(kECGetChunkFileXAttr, 2207) \
  ZARN_OP_UNNAMED(kECGetChunkFileXAttrResp, 2208) \
  ZARN_OP_UNNAMED(kECSetChunkFileXAttr, 2209) \
  ZARN_OP_UNNAMED(kECSetChunkFileXAttrResp, 2210) \
  ZARN_OP_UNNAMED(kMigrateOsdInfo, 2211) \
  ZARN_OP_UNNAMED(kMigrateOsdInfoResp, 2212) \
  ZARN_OP(kOpenFile, 3001, "OpenFile") \
  ZARN_OP(kOpenFileResp, 3002, "OpenFileResp") \
  ZARN_OP(kCloseFile, 3003, "CloseFile") \
  ZARN_OP(kCloseFileResp, 3004, "CloseFileResp") \
  ZARN_OP(kCloseChunk, 3007, "CloseChunk") \
  ZARN_OP(kCloseChunkResp, 3008, "CloseChunkResp") \
  ZARN_OP(kWriteChunk, 3009, "WriteChunk") \
  ZARN_OP(kWriteChunkResp, 3010, "WriteChunkResp") \
  ZARN_OP(kFsyncLocalFile, 3013, "FsyncLocalFile") \
  ZARN_OP(kFsyncLocalFileResp, 3014, "FsyncLocalFileResp") \
  ZARN_OP(kReadChunk, 3019, "ReadChunk") \
  ZARN_OP(kLockGranted, 3023, "LockGranted") \
  ZARN_OP(kFlockEntry, 3025, "FlockEntry") \
  ZARN_OP(kFlockEntryResp, 3026, "FlockEntryResp") \
  ZARN_OP(kFlockRange, 3027, "FlockRange") \
  ZARN_OP(kFlockRangeResp, 3028, "FlockRangeResp") \
  ZARN_OP(kFlockAppend, 3029, "FlockAppend") \
  ZARN_OP(kFlockAppendResp, 3030, "FlockAppendResp") \
  ZARN_OP(kAckNotify, 3031, "AckNotify") \
  ZARN_OP(kAckNotifyResp, 3032, "AckNotifyResp") \
  ZARN_OP(kBumpFileVersion, 3033, "BumpFileVersion") \
  ZARN_OP(kBumpFileVersionResp, 3034, "BumpFileVersionResp") \
  ZARN_OP(kGetFileVersion, 3035, "GetFileVersion") \
  ZARN_OP(kGetFileVersionResp, 3036, "GetFileVersionResp") \
  ZARN_OP(kSyncClientsStarted, 3037, "SyncClientsStarted") \
  ZARN_OP(kSyncClientsStartedResp, 3038, "SyncClientsStartedResp") \
  ZARN_OP(kCleanup, 3039, "Cleanup") \
  ZARN_OP(kCleanupResp, 3040, "CleanupResp") \
  ZARN_OP(kFlockEntrySync, 3043, "FlockEntrySync") \
  ZARN_OP(kFlockRangeSync, 3044, "FlockRangeSync") \
  ZARN_OP(kFlockSyncResp, 3045, "FlockSyncResp") \
  ZARN_OP(kECWriteChunk, 3046, "ECWriteChunk") \
  ZARN_OP(kECWriteChunkResp, 3047, "ECWriteChunkResp") \
  ZARN_OP(kRefreshEtag, 3048, "RefreshEtag") \
  ZARN_OP(kRefreshEtagResp, 3049, "RefreshEtagResp") \
  ZARN_OP(kSetChannelDirect, 4001, "SetChannelDirect") \
  ZARN_OP(kAck, 4003, "Ack") \
  ZARN_OP(kAuthChannel, 4007, "AuthChannel") \
  ZARN_OP(kSpecialResp, 4009, "SpecialResp") \
  ZARN_OP(kPeerInfo, 4011, "PeerInfo") \
  ZARN_OP(kRequestMdsData, 6003, "RequestMdsData") \
  ZARN_OP(kRequestOssData, 6004, "RequestOssData") \
  ZARN_OP(kRequestMdsDataResp, 6005, "RequestMdsDataResp") \
  ZARN_OP(kRequestOssDataResp, 6006, "RequestOssDataResp") \
  ZARN_OP(kGetNodeInfo, 6007, "GetNodeInfo") \
  ZARN_OP(kGetNodeInfoResp, 6008, "GetNodeInfoResp") \
  ZARN_OP_UNNAMED(kGetSlaDataResp, 6010) \
  ZARN_OP(kSetRootNodeID, 7117, "SetRootNodeID") \
  ZARN_OP(kSetRootNodeIDResp, 7118, "SetRootNodeIDResp") \
  ZARN_OP_UNNAMED(kMigrateChunkFile, 9003) \
  ZARN_OP_UNNAMED(kMigrateChunkFileResp, 9004) \
  ZARN_OP_UNNAMED(kMigrateLocalFile, 9005) \
  ZARN_OP_UNNAMED(kMigrateLocalFileResp, 9006) \
  ZARN_OP_UNNAMED(kECMigrateWrite, 9007) \
  ZARN_OP_UNNAMED(kECMigrateWriteResp, 9008) \
  ZARN_OP_UNNAMED(kOsdECResyncStarted, 9101) \
  ZARN_OP_UNNAMED(kOsdECResyncStartedResp, 9102) \
  ZARN_OP_UNNAMED(kOsdECResyncParamsSetting, 9103) \
  ZARN_OP_UNNAMED(kOsdECResyncParamsSettingResp, 9104) \
  ZARN_OP_UNNAMED(kECGetLastPingPeer, 9105) \
  ZARN_OP_UNNAMED(kECGetLastPingPeerResp, 9106) \
  ZARN_OP(kQueryGcDeletedProgress, 9201, "QueryGcDeletedProgress") \
  ZARN_OP(kQueryGcDeletedProgressResp, 9202, "QueryGcDeletedProgressResp")
// clang-format on

class OpCodes {
 public:
  // Unscoped, so an enumerator stands wherever the wire's u16 opcode does
  // (header fields, case labels, template arguments).
  enum Code : uint16_t {
#define ZARN_OP_ENUMERATOR(name, value, ...) name = value,
    ZARN_OPCODE_LIST(ZARN_OP_ENUMERATOR, ZARN_OP_ENUMERATOR)
#undef ZARN_OP_ENUMERATOR
  };

  OpCodes();
  // The opcode's name, or its decimal number when it has none.
  static std::string ToStr(int opcode);
  // The opcode's name without building a string; empty when it has none.
  static std::string_view Name(int opcode);
  const std::map<int, std::string>& names() const { return names_; }
  static const OpCodes& Table();

 private:
  std::map<int, std::string> names_;
};
