#include "app/served_handlers.h"

#include "app/osd_cmd_msgs_ex.h"
#include "cluster/groups/group_messages.h"
#include "cluster/groups/pattern_resp_msgs.h"
#include "cluster/sync/config_query_handlers.h"
#include "cluster/sync/sync_messages.h"
#include "ec/redo/ec_redo_handlers.h"
#include "ec/write/register_ec_write_handlers.h"
#include "handlers/chunk/chunk_handler_env.h"
#include "handlers/kv/register_kv_handlers.h"
#include "migrate/register_migrate_handlers.h"
#include "net/message/catalogue/bucket_link_msgs.h"
#include "net/message/catalogue/catalogue_responses.h"
#include "net/message/catalogue/record_answers.h"
#include "net/message/net_message_factory.h"
#include "net/message/register_probe_handlers.h"
#include "net/server/ack_msg_ex.h"
#include "net/server/channel_setup_msgs.h"
#include "nic/nic_status_handler.h"
#include "nodes/node_list_resp_msgs.h"
#include "resync/ec/ec_peer_env.h"
#include "resync/ec/ec_resync_params_msg_ex.h"
#include "resync/last_ping/last_ping_msg_ex.h"
#include "resync/mirror/mirror_peer_env.h"
#include "stats/query/debug_msg_ex.h"
#include "stats/query/stats_query_handlers.h"
#include "tiering/link/bucket_link_chunk_op_msg_ex.h"
#include "tiering/tiering_cmd_handlers.h"

void RegisterServedHandlers(NetMessageFactory& factory) {
  // In the order the start-up used to enter them, so a class entered twice
  // still ends as it did.
  RegisterNodeListResponses(factory);
  RegisterSyncMessages(factory);
  RegisterCatalogueResponses(factory);
  RegisterRecordAnswers(factory);
  RegisterBucketLinkAnswers(factory);
  RegisterPatternAnswers(factory);
  RegisterAppSyncHandlers(factory);
  RegisterConfigQueryHandlers(factory);
  tiering::RegisterTieringCmdHandlers(factory);
  RegisterDatagramHandlers(factory);
  RegisterChannelSetupHandlers(&factory);
  RegisterProbeHandlers(factory);
  RegisterChunkDataHandlers(factory);
  RegisterECWriteHandlers(factory);
  RegisterECResyncParamsHandler(factory);
  RegisterECRedoHandlers(factory);
  RegisterLastPingHandlers(factory);
  RegisterKVMaintenanceHandlers(factory);
  RegisterGroupMessages(factory);
  RegisterOsdCmdHandlers(factory);
  RegisterMirrorPeerHandlers(factory);
  RegisterECPeerHandlers(factory);
  RegisterMigrateHandlers(factory);
  RegisterBucketLinkHandlers(factory);
  RegisterStatsQueryHandlers(factory);
  RegisterDebugHandler(factory);
  RegisterNicStatusHandler(factory);
}
