// The text form of the maps kept in etcd: lines of key "=" value, one entry a
// line, no quoting. The maps build and read the string map; these two only
// turn it into text and back. Stateless: any thread, no lock.
#pragma once

#include <map>
#include <string>

namespace serde {

// Adds the entries of the `len` bytes at `buf` to `out` (not cleared first;
// a line naming a key already there replaces its value, the last line of a
// key wins). Empty lines and lines whose very first byte is '#' are skipped;
// a line without '=' is a key with an empty value. Key and value are trimmed
// of " \n\r\t". Never fails on content. `buf` may be null only when `len` is 0.
void FromBuf(const char* buf, int len, std::map<std::string, std::string>& out);

// Every entry in key order as key "=" value and LF; an empty key or one that
// starts with '#' is written alone (its value dropped), so it never reads back.
std::string ToStr(const std::map<std::string, std::string>& in);

}  // namespace serde
