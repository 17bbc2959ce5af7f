// Makes a small file appear atomically and durably under its final name:
// write a ".tmp-XXXXXX" sibling, flush it, rename it over the final path and
// flush the directory. Stateless; concurrent calls for one path use different
// temporaries and the last rename wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/zarn_err.h"

namespace TempFileTk {

// OK only when the new content and its name are on the device. After any
// failure no temporary is left, and the final path holds the complete old
// or (once renamed) the complete new content.
[[nodiscard]] ZarnErr WriteTmpAndMove(const std::string& path, const char* data, size_t len);
[[nodiscard]] ZarnErr WriteTmpAndMove(const std::string& path, const std::vector<char>& data);
[[nodiscard]] ZarnErr WriteTmpAndMove(const std::string& path, const std::string& data);

}  // namespace TempFileTk
