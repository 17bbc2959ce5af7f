// The environment of the migration handlers: the progress table the App
// keeps for the life of the process. Installed with the resync handlers'
// environment and taken back with it; main thread.
#include "app/app.h"
#include "migrate/migrate_env.h"
#include "migrate/migrate_job_state.h"

void App::initMigrateEnv() {
  if (migrate_env_) {
    MigrateEnv::Install(migrate_env_.get());
    return;
  }
  if (!migrate_jobs_) migrate_jobs_ = std::make_shared<MigrateJobStateManager>();
  auto env = std::make_shared<MigrateEnv>();
  env->jobs = migrate_jobs_.get();
  migrate_env_ = env;
  MigrateEnv::Install(env.get());
}

void App::clearMigrateEnv() { MigrateEnv::Install(nullptr); }
