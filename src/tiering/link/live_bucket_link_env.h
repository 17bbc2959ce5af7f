// The bucket-link operation's environment in the running daemon: the
// tiered-chunk cache, the S3 store and the tiering client pool, and the
// sender check over the process's mgr gate and the metadata servers the App
// knows. The App adds the over-quota projects and installs the result once
// its S3 pools exist. Everything passed must outlive the environment.
#pragma once

#include <memory>

#include "tiering/link/bucket_link_env.h"

class NodeStoreServers;

std::unique_ptr<BucketLinkEnv> MakeLiveBucketLinkEnv(tiering::LocalChunkCache* chunks, s3::S3Store* store,
                                                     s3::AwsS3ClientPool* pool, NodeStoreServers* mds_nodes);
