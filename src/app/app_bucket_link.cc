// The App's part of the bucket-link chunk operation (2187): the environment
// tiering/link builds, with the over-quota projects the mgr sends.
#include "app/app_bucket_link.h"

#include "app/app.h"
#include "net/sock/node_type.h"
#include "tiering/link/live_bucket_link_env.h"

std::unique_ptr<BucketLinkEnv> MakeBucketLinkEnv(App& app) {
  std::unique_ptr<BucketLinkEnv> env = MakeLiveBucketLinkEnv(
      app.local_chunks(), app.s3_store(), app.tiering_s3_clients(), app.getAbstractNodeMapFromType(NODETYPE_Mds));
  App* a = &app;
  env->project_over_quota = [a](uint64_t project) { return a->ProjectOverSpaceQuota(project); };
  return env;
}
