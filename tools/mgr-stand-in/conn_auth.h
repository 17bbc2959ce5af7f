// The connection-authentication value of the stand-in's TCP channels, taken
// from the same file the daemon's conn_auth_file names: with it set, the
// channels the daemon opens here must authenticate first, and the channels
// the stand-in opens to a daemon authenticate first, as the daemon's own
// peers do. Set once in main before any thread starts.
#pragma once

#include <cstdint>
#include <string>

// Derives the value from `path` as the daemon does; false with `why` set
// when the file cannot be read or is too short.
bool LoadStandInConnAuth(const std::string& path, std::string* why);
// 0 when no file was given.
uint64_t StandInConnAuth();
bool StandInConnAuthMatches(uint64_t received);
// On a connected socket the stand-in opened: the authentication first
// (nothing when none is set); false when it could not be sent.
bool SendStandInConnAuth(int fd);
