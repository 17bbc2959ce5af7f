#include "resync/resync_job_state.h"

const char* ResyncJobStateToStr(int32_t state) {
  switch (state) {
    case RESYNC_JOB_IDLE: return "IDLE";
    case RESYNC_JOB_RUNNING: return "RUNNING";
    case RESYNC_JOB_DONE: return "DONE";
    case RESYNC_JOB_ABORTED: return "ABORTED";
    case RESYNC_JOB_FAILED: return "FAILED";
    case RESYNC_JOB_ERRORS: return "ERRORS";
    default: return "UNKNOWN";
  }
}
