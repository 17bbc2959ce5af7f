// Opening a file named by request or peer fields below an osd directory
// descriptor, so that no name can reach outside that directory: the path is
// checked to be plain relative components, and the open refuses to leave the
// directory or to follow a symbolic link anywhere on the way. Stateless; any
// thread.
#pragma once

#include <sys/types.h>

#include <string_view>

// A relative path of components joined by single '/': none empty, "." or
// "..", no NUL, no leading or trailing '/'; at most 4096 bytes. An empty
// path is refused too.
bool IsPlainRelativePath(std::string_view path);

// openat(2) of `path` below `dir_fd` with `flags` and `mode`, resolved
// beneath the directory without symbolic links (openat2 with RESOLVE_BENEATH
// | RESOLVE_NO_SYMLINKS; where the kernel lacks it, the checked path with
// O_NOFOLLOW). O_CLOEXEC is always added. The descriptor, or -1 with errno
// set (EINVAL for a path that is not plain relative, EXDEV or ELOOP for one
// that would leave the directory or meet a link).
int OpenBeneath(int dir_fd, std::string_view path, int flags, mode_t mode);
