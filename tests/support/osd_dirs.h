// Fresh osd directories for tests of the osd store and what it binds: each
// created below a test's scratch directory and formatted as a new osd.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "support/test_dir.h"

// The paths of `names` below `dir`, in order; a directory that cannot be
// made or formatted fails the running test.
std::vector<std::string> NewOsdDirs(const TestDir& dir, std::initializer_list<const char*> names);
