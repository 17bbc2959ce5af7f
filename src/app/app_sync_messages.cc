// The answer classes of the start-up syncs and the handlers of the mgr's
// quota and link notices, entered in the daemon's factory once, on the main
// thread, before any request is sent or served. Apart from the other sync
// code because the S3 request class and the node list requests share a name.
#include "app/app.h"
#include "cluster/sync/block_links.h"
#include "net/message/catalogue/block_io_msgs.h"
#include "net/message/catalogue/quota_msgs.h"
#include "net/message/catalogue/s3_config_msgs.h"
#include "net/message/net_message_factory.h"
#include "quota/set_exceeded_quota_msg_ex.h"

void App::registerSyncMessages() {
  NetMessageFactory& f = *net_msg_factory_;
  RegisterS3ConfigAnswers(f);
  RegisterQuotaAnswers(f);
  RegisterBlockIOAnswers(f);
  f.RegisterRequest(SetExceededQuotaMsg::kOpcode, &MakeNetMessage<SetExceededQuotaMsgEx>);
  f.RegisterRequest(BlockIOOpMsg::kOpcode, &MakeNetMessage<BlockIOOpMsgEx>);
}
