#include "migrate/live_migrate_env.h"

#include "migrate/migrate_job_state.h"

std::shared_ptr<MigrateEnv> MakeLiveMigrateEnv() {
  struct Owned {
    MigrateJobStateManager jobs;
    MigrateEnv env;
  };
  auto owned = std::make_shared<Owned>();
  owned->env.jobs = &owned->jobs;
  return std::shared_ptr<MigrateEnv>(owned, &owned->env);
}
