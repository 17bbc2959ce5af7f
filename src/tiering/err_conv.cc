#include "tiering/err_conv.h"

namespace tiering {

int ZarnErrToSysErr(ZarnErr err) noexcept {
  static constexpr int kTable[43] = {0,  22, 4,  70, 110, 22, 22, 17,  2,  16, 22,  11, 20, 39, 28,
                                     22, 11, 22, 5,  7,   22, 14, 11,  22, 1,  122, 12, 34, 61, 95,
                                     22, 5,  30, 22, 22,  22, 16, 122, 14, 14, 121, 7,  78};
  int v = static_cast<int>(err);
  if (v < 0 || v > 42) return 1;
  return kTable[v];
}

}  // namespace tiering
