// The states of a resync job run, shared by mirror and erasure-coded resync;
// the numbers are wire format (the statistics answers carry them).
#pragma once

#include <cstdint>

enum ResyncJobState : int32_t {
  RESYNC_JOB_IDLE = 0,  // never run; also an osd without a job
  RESYNC_JOB_RUNNING = 1,
  RESYNC_JOB_DONE = 2,  // no abort, no errors, needs-resync flag cleared
  RESYNC_JOB_ABORTED = 3,
  RESYNC_JOB_FAILED = 4,  // did not get going
  RESYNC_JOB_ERRORS = 5,  // start notice refused, or an item or the key-value copy failed
};

const char* ResyncJobStateToStr(int32_t state);
