#include "migrate/register_migrate_handlers.h"

#include "migrate/ec_migrate_write_msg_ex.h"
#include "migrate/migrate_chunk_file_msg_ex.h"
#include "migrate/migrate_local_file_msg_ex.h"
#include "migrate/migrate_osd_info_msg_ex.h"
#include "net/message/net_message_factory.h"

void RegisterMigrateHandlers(NetMessageFactory& factory) {
  factory.RegisterRequest(MigrateChunkFileMsg::kOpcode, &MakeNetMessage<MigrateChunkFileMsgEx>);
  factory.RegisterRequest(MigrateLocalFileMsg::kOpcode, &MakeNetMessage<MigrateLocalFileMsgEx>);
  factory.RegisterRequest(ECMigrateWriteMsg::kOpcode, &MakeNetMessage<ECMigrateWriteMsgEx>);
  factory.RegisterRequest(MigrateOsdInfoMsg::kOpcode, &MakeNetMessage<MigrateOsdInfoMsgEx>);
}
