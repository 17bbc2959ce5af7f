// The migration handlers' environment in the running daemon, with the
// progress table it points at: both live as long as the returned pointer,
// which the App keeps for the life of the process (the table survives the
// environment's withdrawals and re-installs).
#pragma once

#include <memory>

#include "migrate/migrate_env.h"

std::shared_ptr<MigrateEnv> MakeLiveMigrateEnv();
