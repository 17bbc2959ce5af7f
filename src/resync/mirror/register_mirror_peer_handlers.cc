// The resync handlers of the receiving osd over their stand-ins.
#include "net/message/net_message_factory.h"
#include "resync/mirror/get_oss_resync_stats_msg_ex.h"
#include "resync/mirror/list_chunk_dir_incremental_msg_ex.h"
#include "resync/mirror/mirror_peer_env.h"
#include "resync/mirror/oss_resync_started_msg_ex.h"
#include "resync/mirror/resync_kv_msg_ex.h"
#include "resync/mirror/resync_local_file_msg_ex.h"

void RegisterMirrorPeerHandlers(NetMessageFactory& factory) {
  factory.RegisterRequest(ResyncLocalFileMsg::kOpcode, &MakeNetMessage<ResyncLocalFileMsgEx>);
  factory.RegisterRequest(OssResyncStartedMsg::kOpcode, &MakeNetMessage<OssResyncStartedMsgEx>);
  factory.RegisterRequest(ListChunkDirIncrementalMsg::kOpcode, &MakeNetMessage<ListChunkDirIncrementalMsgEx>);
  factory.RegisterRequest(GetOssResyncStatsMsg::kOpcode, &MakeNetMessage<GetOssResyncStatsMsgEx>);
  factory.RegisterRequest(ResyncKVMsg::kOpcode, &MakeNetMessage<ResyncKVMsgEx>);
}
