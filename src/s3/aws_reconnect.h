// One pass of the reconnection of down S3 hosts, the body of the timer job
// that brings them back: per bucket in use (a client in the pool), one down
// host is probed with a HeadBucket and put back into rotation when it
// answers, or fails with an error that is no host failure. Buckets without
// a client are skipped; no host is ever marked down here. Runs on one timer
// worker at a time; the pool and clients take their own locks.
#pragma once

#include <list>

#include "net/message/catalogue/s3_config_records.h"

namespace s3 {

class AwsS3ClientPool;

// True when the pass probed a host of some bucket.
bool ReconnectAwsDownPass(const std::list<S3BucketCfg>& cfgs, AwsS3ClientPool& pool);

}  // namespace s3
