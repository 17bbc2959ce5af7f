// The 32-bit SuperFastHash string hash in its standard form (16-bit words in
// little-endian order, tail bytes as signed chars). Both ends of a connection
// derive the authentication value with it, so its results are wire format.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t SuperFastHash(const char* data, size_t len);
