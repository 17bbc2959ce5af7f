// Parsing of "key=value" texts from the command line and the configuration
// file into a key/value map. Stateless; used while loading on the main thread.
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

}  // namespace serde
