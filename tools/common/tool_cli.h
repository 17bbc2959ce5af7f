// The command-line conventions every program of tools/ keeps, on CLI11:
// --help on standard output with exit 0, --version with the daemon's version
// text, a bad option or value named in one line on standard error with exit
// 2, numbers and byte sizes read whole and strictly, and result codes printed
// by name and number. Single-threaded: a tool parses once, on its main thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace toolcli {

// The exit code of every usage error.
inline constexpr int kUsageExit = 2;

// Sets up `app` as tool `name`: --version prints "<name> version: <text>"
// with the daemon's version text; the footer points at --help.
void Setup(CLI::App& app, const std::string& name);

// Parses the command line. -1: go on; else the exit code: 0 after --help or
// --version (printed on standard output), 2 after a usage error, which is
// printed as one line "<name>: <what>" on standard error.
int Parse(CLI::App& app, int argc, char** argv);
int Parse(CLI::App& app, std::vector<std::string> args);

// Prints "<tool>: <why>" on standard error; returns 2.
int UsageError(const std::string& tool, const std::string& why);

// Whole-text readers; false for an empty text, a stray character, or a value
// outside [lo, hi]. Numbers are decimal or 0x hexadecimal, with a leading
// '-' where lo allows it. A size may end in one unit letter, binary and of
// either case: k (1024), m, g, t ("1M" is 1,048,576).
bool ParseInt(const std::string& text, int64_t lo, int64_t hi, int64_t* out);
bool ParseUint(const std::string& text, uint64_t hi, uint64_t* out);
bool ParseSize(const std::string& text, int64_t lo, int64_t hi, int64_t* out);
// Hexadecimal digits, with or without 0x.
bool ParseHex(const std::string& text, uint64_t hi, uint64_t* out);

// An option whose value is read by ParseInt/ParseUint within T's range
// (narrowed further by lo and hi).
template <class T>
CLI::Option* AddInt(CLI::App& app, const std::string& name, T* out, const std::string& desc,
                    int64_t lo = static_cast<int64_t>(std::numeric_limits<T>::min()),
                    uint64_t hi = static_cast<uint64_t>(std::numeric_limits<T>::max()));
// A byte size or offset (ParseSize), at least `lo`.
CLI::Option* AddSize(CLI::App& app, const std::string& name, int64_t* out, const std::string& desc,
                     int64_t lo = 0);
// A hexadecimal value (ParseHex).
CLI::Option* AddHex(CLI::App& app, const std::string& name, uint32_t* out, const std::string& desc);

// The number of a KEY=VALUE word (ParseInt over the whole 64 bits); throws
// std::invalid_argument "KEY=VALUE: not a number" for anything else.
int64_t WordInt(const std::string& key, const std::string& text);

// "UnknownOsd(15)": a result code by name and number.
std::string ResultText(int64_t code);
// An answer that is a count or a negated result code: the count as it is,
// a negative one as ResultText(-answer).
std::string AnswerText(int64_t answer);

// ---- implementation of the template ----
namespace detail {
bool ReadIntValue(const std::string& text, bool is_signed, int64_t lo, uint64_t hi, uint64_t* bits);
}

template <class T>
CLI::Option* AddInt(CLI::App& app, const std::string& name, T* out, const std::string& desc, int64_t lo,
                    uint64_t hi) {
  static_assert(std::is_integral_v<T>);
  CLI::Option* opt = app.add_option_function<std::string>(
      name,
      [out, name, lo, hi](const std::string& v) {
        uint64_t bits = 0;
        if (!detail::ReadIntValue(v, std::is_signed_v<T>, lo, hi, &bits))
          throw CLI::ValidationError(
              name, "not a number in [" + std::to_string(lo) + ", " + std::to_string(hi) + "]: " + v);
        *out = static_cast<T>(bits);
      },
      desc);
  opt->type_name("N");
  return opt;
}

}  // namespace toolcli
