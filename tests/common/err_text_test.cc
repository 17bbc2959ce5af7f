#include "common/err_text.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(ErrTextTest, SystemTextsAndTheCurrentErrno) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {{ENOENT, "No such file or directory"}, {0, "Success"}, {99999, "Unknown error 99999"}};
  for (const auto& c : cases) EXPECT_EQ(ErrText(c.err), c.text) << c.err;
  errno = EACCES;
  EXPECT_EQ(ErrText(), "Permission denied");
}
