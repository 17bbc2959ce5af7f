// The environment of the migration handlers: the progress table the App
// keeps for the life of the process. Installed with the resync handlers'
// environment and taken back with it; main thread.
#include "app/app.h"
#include "app/app_context.h"
#include "migrate/migrate_env.h"
#include "migrate/migrate_job_state.h"

void App::initMigrateEnv() {
  if (migrate_env_) {
    context_->Lend(migrate_env_.get());
    return;
  }
  if (!migrate_jobs_) migrate_jobs_ = std::make_shared<MigrateJobStateManager>();
  auto env = std::make_shared<MigrateEnv>();
  env->jobs = migrate_jobs_.get();
  migrate_env_ = env;
  context_->Lend(env.get());
}

void App::clearMigrateEnv() { context_->Withdraw(migrate_env_.get()); }
