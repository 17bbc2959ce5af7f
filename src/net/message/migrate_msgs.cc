#include "net/message/migrate_msgs.h"

#include <fmt/format.h>

std::string MigrateLocalFileMsg::ToStr() const {
  return fmt::format("(MigrateLocalFileMsg path={} to={} off={} len={} flags={:#x})", chunk_path, to_id, offset,
                     length, header.featureFlags);
}
