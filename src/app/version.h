#pragma once

inline constexpr const char* kZarnVersion = "0.1.0";
