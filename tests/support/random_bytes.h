// Reproducible random bytes for the data of a test: the same seed gives the
// same bytes on every run and machine. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string RandomBytes(size_t n, uint32_t seed);
