#include "app/version.h"

#ifndef ZARN_BUILD_STAMP
#define ZARN_BUILD_STAMP "000000000000"
#endif
#ifndef ZARN_SOURCE_REV
#define ZARN_SOURCE_REV "0000000"
#endif

const char* VersionText() {
  static const char kText[] = "0.1.0.0." ZARN_BUILD_STAMP "." ZARN_SOURCE_REV;
  return kText;
}
