// The tiered chunks' environment in the running daemon: osd directories,
// key-value stores and full flags from the osd store, groups and roles from
// the maps, states from the osd state store, the chunk store's path locks
// and the per-osd fetch budgets. The App adds the share push (it needs the
// storage servers' connections) and, once its S3 pools exist, the routes'
// store and pool. Every object named here must outlive the cache built
// over the environment; a null one answers "none" at each call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "tiering/tiering_env.h"

class ECMapper;
class MirrorMapper;
class OsdStateStore;
class OsdStore;
class SyncedStoragePaths;
namespace s3 {
class AwsS3ClientPool;
class S3Store;
}  // namespace s3

namespace tiering {

struct LiveTieringParts {
  ECMapper* ec_map = nullptr;
  OsdStateStore* osd_states = nullptr;
  // The metadata servers' mirror groups, for the routes' role check.
  MirrorMapper* meta_mirror_map = nullptr;
  SyncedStoragePaths* paths = nullptr;
  // Filled once the osds are registered, read at each fetch.
  const std::map<uint16_t, std::unique_ptr<TieringIOControl>>* io_controls = nullptr;
};

TieringEnv MakeLiveTieringEnv(OsdStore* store, const LiveTieringParts& parts);

// Once the osds are registered and the S3 pools exist: the routes' store and
// pool, and one fetch budget in `controls` per local osd of `store` (none
// without a store) from the effective worker count, which is never the raw
// setting (0 there means "as many as the machine has").
void BindLiveTieringIO(TieringEnv& env, s3::S3Store* s3, s3::AwsS3ClientPool* pool, OsdStore* store,
                       uint32_t workers, std::map<uint16_t, std::unique_ptr<TieringIOControl>>& controls);

}  // namespace tiering
