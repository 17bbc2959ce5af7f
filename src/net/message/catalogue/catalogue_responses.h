// Start-up hook of the catalogue: makes the answer classes of this library
// the factory's classes for their opcodes. The message framework cannot see
// this library, so the application calls the hook once, before any server
// or request uses the factory (the factory's tables are then only read).
#pragma once

#include <cstdint>
#include <vector>

class AbstractNetMessageFactory;

void RegisterCatalogueResponses(AbstractNetMessageFactory& factory);

// The answer opcodes the hook registers.
std::vector<uint16_t> CatalogueResponseOpcodes();
