// The S3 configuration download and the bucket-state report to the master
// mgr, run at start-up and from the coresync loop (one thread at a time per
// task; the store locks itself).
#pragma once

#include <cstdint>

#include "cluster/sync/mgr_requester.h"
#include "s3/s3_store.h"

struct S3ConfigSync {
  // Fetches the five lists and replaces the store's configurations; false
  // (store untouched) without a master mgr or answer.
  static bool UpdateS3Configs(MgrRequester& mgr, s3::S3Store& store);
  // Sends every bucket state (also none); true when the mgr answered 0.
  static bool ReportS3BucketState(MgrRequester& mgr, const s3::S3Store& store, uint32_t local_node_id);
};
