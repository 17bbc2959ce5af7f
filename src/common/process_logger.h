// The process's one logger (Logger::logger_), made by the daemon's start-up
// on the main thread before any other thread runs.
#pragma once

#include <string>

// Makes Logger::logger_ at `level` into `path` (standard output when empty),
// once per process: InvalidConfigException for a path that is not absolute,
// std::runtime_error when the logger exists already.
void StartProcessLogger(int level, const std::string& path);
