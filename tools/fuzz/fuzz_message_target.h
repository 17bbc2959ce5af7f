// One fuzz input through the daemon's own receive path: the factory built as
// the App builds it (every served handler and answer class), CreateMessage
// over the bytes, and what decoded encoded again. No handler's Process runs:
// most of them reach disks, peers or the App. Shared by the libFuzzer target
// (clang) and the seeded mutation driver (any compiler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarn_fuzz {

// Input layout: byte 0 picks the form, bytes 1-2 (little-endian) pick one of
// KnownOpcodes(), the rest is the message. Form bit 0 clear: the rest is the
// raw 40-byte header and payload (the picked opcode written into it, so every
// class is reached, not only those random headers hit). Form bit 0 set: a
// valid header is built for the rest as payload, with msgFlags from byte 3
// and feature and mirror flags from bytes 4-5 cut to what the class accepts,
// so the flag-gated fields are decoded too. True when the message decoded.
bool RunOne(const uint8_t* data, size_t size);

// Every opcode the daemon's factory decodes into a class of its own.
const std::vector<uint16_t>& KnownOpcodes();

// A well-formed input of the valid-header form for each known opcode: a
// default record of its class, encoded. The mutation driver starts from these.
std::vector<std::vector<uint8_t>> SeedInputs();

// Inputs of the valid-header form that a decoder must refuse on a road of
// its own: parallel lists of unequal length, a pattern whose osd list
// disagrees with its byte size. The driver checks that each is refused and
// mutates them with the rest.
std::vector<std::vector<uint8_t>> RefusalSeeds();

}  // namespace zarn_fuzz
