// Parsing of "key=value" texts from the command line and the configuration
// file into a key/value map, and the text form of the maps kept in files and
// in etcd (lines of key "=" value, no quoting). Stateless: any thread.
#pragma once

#include <map>
#include <string>

namespace serde {

// Splits at the first "="; a text without "=" is a key with the empty value.
// `raw` (command line) trims nothing; otherwise key and value are trimmed of
// " \n\r\t". A later text of the same key replaces the earlier value.
void FromStr(std::string text, std::map<std::string, std::string>& out, bool raw);

// Reads a configuration file: trimmed lines, empty and "#" lines skipped, every
// other line through FromStr without `raw`. A file that cannot be opened gives
// nothing and reports nothing (false, for callers that want to know).
bool FromFile(const char* path, std::map<std::string, std::string>& out);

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
