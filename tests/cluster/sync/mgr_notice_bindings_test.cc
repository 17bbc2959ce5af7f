// The mgr notices' environments over real stores: a scratch osd store of two
// local osds, the per-osd quota stores, the pools, the osd map and a gate
// that knows one mgr address.
#include "cluster/sync/mgr_notice_bindings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <list>

#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/pool_store.h"
#include "cluster/sync/block_links.h"
#include "cluster/sync/mgr_gate.h"
#include "quota/exceeded_quota_per_osd.h"
#include "quota/set_exceeded_quota_msg_ex.h"
#include "support/inet_addr.h"
#include "support/scratch_osd_store.h"

namespace {

TEST(MgrNoticeBindings, QuotaAndLinkNoticesReachTheLiveStores) {
  ScratchOsdStore osds(2, {1, 2});
  ExceededQuotaPerOsd quota;
  OsdMapper osd_map;
  PoolStore pools(nullptr, nullptr, nullptr, &osd_map, false);
  BlockLinks links;
  MgrGate gate;
  gate.SetConfiguredAddrs("10.1.1.1");
  SetExceededQuotaEnv quota_env;
  BlockIOOpEnv block_env;
  BindMgrNotices({&quota, &pools, &osds.store(), &links, &gate, &osd_map}, &quota_env, &block_env);

  // Every local osd has its store at once; an osd mapped later gets one too.
  EXPECT_NE(quota.get(1), nullptr);
  EXPECT_NE(quota.get(2), nullptr);
  EXPECT_EQ(quota.get(7), nullptr);
  (void)osd_map.MapOsd(7, 100, 1, nullptr);
  EXPECT_NE(quota.get(7), nullptr);
  osd_map.AttachQuotaStores(nullptr);

  EXPECT_EQ(quota_env.stores, &quota);
  EXPECT_EQ(quota_env.local_osds(), (std::list<uint16_t>{1, 2}));
  EXPECT_NE(quota_env.get_pool(1), nullptr);  // the default pool
  EXPECT_EQ(quota_env.get_pool(99), nullptr);
  EXPECT_EQ(block_env.links, &links);

  // Both notices admit the mgr's address only.
  const sockaddr_in mgr = InetAddr("10.1.1.1"), other = InetAddr("10.1.1.2");
  NetMessage::RespCtx from_mgr, from_other, unknown;
  from_mgr.peer_addr = reinterpret_cast<const sockaddr*>(&mgr);
  from_other.peer_addr = reinterpret_cast<const sockaddr*>(&other);
  for (const auto& from : {quota_env.from_mgr, block_env.from_mgr}) {
    EXPECT_TRUE(from(from_mgr));
    EXPECT_FALSE(from(from_other));
    EXPECT_FALSE(from(unknown));
  }
}

// Without a gate no sender is a mgr; without a store there are no local osds.
TEST(MgrNoticeBindings, WithoutGateOrStoreNothingIsAdmittedOrLocal) {
  ExceededQuotaPerOsd quota;
  OsdMapper osd_map;
  PoolStore pools(nullptr, nullptr, nullptr, &osd_map, false);
  BlockLinks links;
  SetExceededQuotaEnv quota_env;
  BlockIOOpEnv block_env;
  BindMgrNotices({&quota, &pools, nullptr, &links, nullptr, nullptr}, &quota_env, &block_env);
  const sockaddr_in mgr = InetAddr("10.1.1.1");
  NetMessage::RespCtx ctx;
  ctx.peer_addr = reinterpret_cast<const sockaddr*>(&mgr);
  EXPECT_FALSE(quota_env.from_mgr(ctx));
  EXPECT_FALSE(block_env.from_mgr(ctx));
  EXPECT_TRUE(quota_env.local_osds().empty());
}

}  // namespace
