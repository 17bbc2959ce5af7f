// The NIC modules bound to their users above the NIC subsystem, over real
// (unstarted) detector and reporter threads: every user reaches them once
// bound, none after the unbinding, and a user that is not there is skipped.
#include "app/app_nic.h"

#include <gtest/gtest.h>

#include "cluster/sync/core_sync.h"
#include "net/server/node_conn_pool_env.h"
#include "nic/nic_detector_v2.h"
#include "nic/nic_modules.h"
#include "nic/nic_reporter.h"
#include "nodes/store_attachments.h"
#include "resync/ec/ec_resync_env.h"
#include "resync/mirror/mirror_resync_env.h"

namespace {

TEST(NicBindings, EveryUserReachesTheModulesUntilUnbound) {
  NicModules m = MakeNicModules(nullptr, NODETYPE_Oss, 7, [] { return std::shared_ptr<Node>(); }, {});
  NodeConnPoolEnv pools;
  NodeStoreHooks hooks;
  SyncContext sync;
  MirrorResyncEnv mirror;
  ECResyncEnv ec;
  const NicModuleUsers users{&pools, &hooks, &sync, &mirror, &ec};

  BindNicModules(m.detector.get(), m.reporter.get(), users);
  EXPECT_EQ(pools.nic_detector.load(), m.detector.get());
  EXPECT_TRUE(hooks.backup_del_node);
  EXPECT_TRUE(sync.nic_self_record);
  EXPECT_TRUE(mirror.detect_nics);
  EXPECT_TRUE(ec.detect_nics);

  BindNicModules(nullptr, nullptr, users);
  EXPECT_EQ(pools.nic_detector.load(), nullptr);
  EXPECT_FALSE(hooks.backup_del_node);
  EXPECT_FALSE(sync.nic_self_record);
  EXPECT_FALSE(mirror.detect_nics);
  EXPECT_FALSE(ec.detect_nics);

  // Before the resyncers and the sync context exist.
  BindNicModules(m.detector.get(), m.reporter.get(), {&pools, &hooks, nullptr, nullptr, nullptr});
  EXPECT_EQ(pools.nic_detector.load(), m.detector.get());
  EXPECT_FALSE(mirror.detect_nics);
  BindNicModules(nullptr, nullptr, users);
}

}  // namespace
