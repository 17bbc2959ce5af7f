// Soft assertion: logs "Unexpected condition <description>" at INFO when the
// condition fails and the caller goes on. Never aborts, never throws.
#pragma once

#include <string>

void Assert(bool condition, const std::string& description);
