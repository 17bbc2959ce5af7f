#include "common/err_text.h"

#include <cerrno>
#include <cstring>

std::string ErrText(int err) {
  char buf[256];
  // The GNU form: answers either `buf` or a static text, never fails.
  return strerror_r(err, buf, sizeof(buf));
}

std::string ErrText() { return ErrText(errno); }
