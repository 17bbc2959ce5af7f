// The program's version: the release number (four numbers), and the build's
// full text (the release number, a 12-digit build time stamp and the 7-digit
// source revision, joined by dots) as the daemon prints and announces it.
// Constants; any thread.
#pragma once

inline constexpr const char* kZarnVersion = "0.1.0.0";

// For example "0.1.0.0.202612150450.4fef379".
const char* VersionText();
