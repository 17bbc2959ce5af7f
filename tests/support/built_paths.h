// The paths a test gives to the binaries of its build and to files of the
// source tree, found when the test runs: from the folder of the test binary
// upwards to the build folder (the one with CMakeCache.txt), and from there
// to the source tree the cache names. The build names them relative to those
// folders (zarn_test_paths in cmake/Zarn.cmake), so a test's compile is the
// same in every clone of the tree and a clean clone's compiles hit the
// compiler cache. Forced into the compiles that use the names.
#pragma once

// `rel` below the build folder ("" for the folder itself).
const char* ZarnBuildPath(const char* rel);
// `rel` below the source tree.
const char* ZarnSourcePath(const char* rel);
