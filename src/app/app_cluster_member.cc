// Who counts as a node of the cluster for the requests that show the
// daemon's inner state: decided by the cluster sync over the App's mgr gate
// and node stores.
#include "app/app.h"
#include "cluster/sync/cluster_member.h"

bool App::IsFromClusterNode(const NetMessage::RespCtx& ctx) {
  return ::IsFromClusterNode(ctx, IsFromMgr(ctx), getAbstractNodeMapFromType(NODETYPE_Mds), getClientNodes());
}
