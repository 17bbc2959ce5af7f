#include <gtest/gtest.h>
#include "net/message/encoder.h"
TEST(Placeholder, Builds) {}
