// libFuzzer entry over the daemon's receive path (fuzz_message_target.h).
// Built by scripts/fuzz-message with clang, ASan and UBSan.
#include <cstddef>
#include <cstdint>

#include "fuzz_message_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarn_fuzz::RunOne(data, size);
  return 0;
}
