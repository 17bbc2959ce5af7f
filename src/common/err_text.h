// The system's text for an error number, as log lines and exception texts
// carry it ("No such file or directory"). Thread-safe (strerror_r); an unknown
// number gives the system's "Unknown error N".
#pragma once

#include <string>

std::string ErrText(int err);
// The text of the calling thread's current errno.
std::string ErrText();
