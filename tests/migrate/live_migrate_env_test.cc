// The migration handlers' live environment: what they reach through the
// process registry is the progress table the environment owns, and that
// table keeps its counters across a withdrawal and a re-install.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "common/process_registry.h"
#include "migrate/live_migrate_env.h"
#include "migrate/migrate_env.h"
#include "migrate/migrate_job_state.h"

namespace {

std::atomic<MigrateEnv*>& Slot() { return ProcessRegistry::Get().migrate; }

TEST(LiveMigrateEnv, HandlersReachOneTableThatOutlivesWithdrawals) {
  std::shared_ptr<MigrateEnv> env = MakeLiveMigrateEnv();
  ASSERT_NE(env->jobs, nullptr);
  EXPECT_EQ(env->piece_wait_ms.load(), MigrateEnv::kPieceWaitMs);

  Slot().store(env.get());
  ASSERT_EQ(MigrateEnv::Current(), env.get());
  // As the pieces' handlers count: two jobs on osd 3, one on osd 4.
  MigrateJobStateManager* jobs = MigrateEnv::Current()->jobs;
  jobs->WriteBegin(1, 3, 100);
  jobs->UpdateWritten(1, 3, 40);
  jobs->WriteBegin(2, 3, 10);
  jobs->WriteBegin(1, 4, 5);
  const std::map<uint32_t, int64_t> remaining{{3, 70}, {4, 5}};

  ProcessRegistry::Withdraw(Slot(), env.get());
  EXPECT_EQ(MigrateEnv::Current(), nullptr);
  Slot().store(env.get());
  EXPECT_EQ(MigrateEnv::Current()->jobs->SumRemainVolume(), remaining);
  ProcessRegistry::Withdraw(Slot(), env.get());

  // Another environment counts apart; the first one's table lives as long
  // as any holder of the environment does.
  std::shared_ptr<MigrateEnv> other = MakeLiveMigrateEnv();
  EXPECT_NE(other->jobs, env->jobs);
  EXPECT_TRUE(other->jobs->SumRemainVolume().empty());
  std::shared_ptr<MigrateEnv> kept = env;
  env.reset();
  EXPECT_EQ(kept->jobs->SumRemainVolume(), remaining);
}

}  // namespace
