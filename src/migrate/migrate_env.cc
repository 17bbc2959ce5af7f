#include "migrate/migrate_env.h"

std::atomic<MigrateEnv*> MigrateEnv::current_{nullptr};
