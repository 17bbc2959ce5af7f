#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/chunk/close_chunk_msg_ex.h"
#include "handlers/chunk/fsync_local_file_msg_ex.h"
#include "handlers/chunk/get_chunk_file_attribs_msg_ex.h"
#include "handlers/chunk/read_chunk_msg_ex.h"
#include "handlers/chunk/rm_chunk_paths_msg_ex.h"
#include "handlers/chunk/set_local_attr_msg_ex.h"
#include "handlers/chunk/set_local_project_id_msg_ex.h"
#include "handlers/chunk/trunc_local_file_msg_ex.h"
#include "handlers/chunk/unlink_local_file_msg_ex.h"
#include "handlers/chunk/write_chunk_msg_ex.h"
#include "net/message/net_message_factory.h"

void RegisterChunkDataHandlers(NetMessageFactory& factory) {
  factory.RegisterRequest(WriteChunkMsg::kOpcode, &MakeNetMessage<WriteChunkMsgEx>);
  factory.RegisterRequest(ReadChunkMsg::kOpcode, &MakeNetMessage<ReadChunkMsgEx>);
  // The maintenance handlers, and their answers (which a master reads back
  // from its slave).
  factory.RegisterRequest(CloseChunkMsg::kOpcode, &MakeNetMessage<CloseChunkMsgEx>);
  factory.RegisterResponse(CloseChunkRespMsg::kOpcode, &MakeNetMessage<CloseChunkRespMsg>);
  factory.RegisterRequest(UnlinkLocalFileMsg::kOpcode, &MakeNetMessage<UnlinkLocalFileMsgEx>);
  factory.RegisterRequest(FSyncLocalFileMsg::kOpcode, &MakeNetMessage<FSyncLocalFileMsgEx>);
  factory.RegisterRequest(GetChunkFileAttribsMsg::kOpcode, &MakeNetMessage<GetChunkFileAttribsMsgEx>);
  factory.RegisterResponse(GetChunkFileAttribsRespMsg::kOpcode, &MakeNetMessage<GetChunkFileAttribsRespMsg>);
  factory.RegisterRequest(RmChunkPathsMsg::kOpcode, &MakeNetMessage<RmChunkPathsMsgEx>);
  factory.RegisterResponse(RmChunkPathsRespMsg::kOpcode, &MakeNetMessage<RmChunkPathsRespMsg>);
  factory.RegisterRequest(SetLocalAttrMsg::kOpcode, &MakeNetMessage<SetLocalAttrMsgEx>);
  factory.RegisterResponse(SetLocalAttrRespMsg::kOpcode, &MakeNetMessage<SetLocalAttrRespMsg>);
  factory.RegisterRequest(SetLocalProjectIDMsg::kOpcode, &MakeNetMessage<SetLocalProjectIDMsgEx>);
  factory.RegisterRequest(TruncLocalFileMsg::kOpcode, &MakeNetMessage<TruncLocalFileMsgEx>);
  factory.RegisterResponse(TruncLocalFileRespMsg::kOpcode, &MakeNetMessage<TruncLocalFileRespMsg>);
}
