#include "ec/write/write_status.h"

const char* WriteStatus::ToStr(int64_t status) {
  switch (status) {
    case kStart:
      return "Start";
    case kPreCommit:
      return "PreCommit";
    case kDoCommit:
      return "DoCommit";
    case kCommited:
      return "Commited";
    case kAbort:
      return "Abort";
    default:
      return "<Invalid>";
  }
}
