// The storage daemon's keys as an operator reads them: every key with its
// kind, type and default, taken from the items the daemon registers itself,
// so the listing cannot drift from what the daemon accepts. Stateless; any
// thread (it builds a key table of its own for each call).
#pragma once

#include <string>

// One line per key, in key order, after a short legend: key, kind (static,
// dynamic or mgr-only), type and default text ("" for an empty default).
std::string StorageKeyTable();
