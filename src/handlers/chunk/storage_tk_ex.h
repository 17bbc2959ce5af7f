// The stat routine of the chunk attribute handlers (attribute query, set
// attributes, close): the dynamic attributes of one chunk file relative to an
// osd directory, with the erasure-coded size taken from the block file's
// end-of-file attribute. Stateless; any thread may call.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/zarn_err.h"

class StorageTkEx {
 public:
  // fstatat(dir_fd, path) into `out` (zeroed first). A missing file is 0
  // with a zero stat and *not_found set (when given). With `ec`, the size is
  // the 8-byte "user.zarn.eof" (-1 when absent) and the blocks that value
  // / 512. IoError for EIO, ReadonlyFilesystem for EROFS, InternalError for
  // other stat failures (WARN line); an EC open failure maps its errno.
  [[nodiscard]] static ZarnErr GetDynAttribs(int dir_fd, const std::string& path, struct stat& out,
                                             bool* not_found, bool ec);
};
