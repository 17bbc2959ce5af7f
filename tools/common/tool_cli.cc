#include "tools/common/tool_cli.h"

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "app/version.h"
#include "common/zarn_err.h"

namespace toolcli {

namespace {

// The digits of `t` from `at` on, in `base`, into *v; false on no digit, a
// stray character or an overflow of 64 bits.
bool Digits(const std::string& t, size_t at, size_t end, int base, uint64_t* v) {
  if (at >= end) return false;
  uint64_t n = 0;
  for (size_t i = at; i < end; ++i) {
    const char c = t[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *v = n;
  return true;
}

// A magnitude with its sign: decimal, or hexadecimal after 0x.
bool Magnitude(const std::string& t, size_t end, bool* negative, uint64_t* v) {
  size_t at = 0;
  *negative = false;
  if (at < end && t[at] == '-') {
    *negative = true;
    ++at;
  }
  if (end - at > 2 && t[at] == '0' && (t[at + 1] == 'x' || t[at + 1] == 'X'))
    return Digits(t, at + 2, end, 16, v);
  return Digits(t, at, end, 10, v);
}

bool Signed(bool negative, uint64_t mag, int64_t lo, int64_t hi, int64_t* out) {
  constexpr uint64_t kMinMag = static_cast<uint64_t>(INT64_MAX) + 1;
  int64_t v;
  if (negative) {
    if (mag > kMinMag) return false;
    v = mag == kMinMag ? INT64_MIN : -static_cast<int64_t>(mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    v = static_cast<int64_t>(mag);
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseInt(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
  bool negative = false;
  uint64_t mag = 0;
  return Magnitude(text, text.size(), &negative, &mag) && Signed(negative, mag, lo, hi, out);
}

bool ParseUint(const std::string& text, uint64_t hi, uint64_t* out) {
  bool negative = false;
  uint64_t v = 0;
  if (!Magnitude(text, text.size(), &negative, &v) || negative || v > hi) return false;
  *out = v;
  return true;
}

bool ParseSize(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
  size_t end = text.size();
  unsigned shift = 0;
  if (end > 0) {
    switch (text[end - 1]) {
      case 'k':
      case 'K': shift = 10; break;
      case 'm':
      case 'M': shift = 20; break;
      case 'g':
      case 'G': shift = 30; break;
      case 't':
      case 'T': shift = 40; break;
      default: break;
    }
  }
  if (shift != 0) {
    --end;
    // A unit after hexadecimal digits would be ambiguous ("0x1F"): decimal only.
    if (end > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return false;
  }
  bool negative = false;
  uint64_t mag = 0;
  if (!Magnitude(text, end, &negative, &mag)) return false;
  if (shift != 0 && mag > (UINT64_MAX >> shift)) return false;
  return Signed(negative, mag << shift, lo, hi, out);
}

bool ParseHex(const std::string& text, uint64_t hi, uint64_t* out) {
  size_t at = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  uint64_t v = 0;
  if (!Digits(text, at, text.size(), 16, &v) || v > hi) return false;
  *out = v;
  return true;
}

namespace detail {

bool ReadIntValue(const std::string& text, bool is_signed, int64_t lo, uint64_t hi, uint64_t* bits) {
  if (is_signed) {
    int64_t v = 0;
    const int64_t shi = hi > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(hi);
    if (!ParseInt(text, lo, shi, &v)) return false;
    *bits = static_cast<uint64_t>(v);
    return true;
  }
  uint64_t v = 0;
  if (!ParseUint(text, hi, &v) || (lo > 0 && v < static_cast<uint64_t>(lo))) return false;
  *bits = v;
  return true;
}

}  // namespace detail

CLI::Option* AddSize(CLI::App& app, const std::string& name, int64_t* out, const std::string& desc, int64_t lo) {
  CLI::Option* opt = app.add_option_function<std::string>(
      name,
      [out, name, lo](const std::string& v) {
        if (!ParseSize(v, lo, INT64_MAX, out))
          throw CLI::ValidationError(name, "not a size (a number, with k, M, G or T for KiB, MiB, GiB, TiB)" +
                                               std::string(lo >= 0 ? " of at least " + std::to_string(lo) : "") +
                                               ": " + v);
      },
      desc);
  opt->type_name("SIZE");
  return opt;
}

CLI::Option* AddHex(CLI::App& app, const std::string& name, uint32_t* out, const std::string& desc) {
  CLI::Option* opt = app.add_option_function<std::string>(
      name,
      [out, name](const std::string& v) {
        uint64_t n = 0;
        if (!ParseHex(v, UINT32_MAX, &n))
          throw CLI::ValidationError(name, "not a 32-bit hexadecimal value: " + v);
        *out = static_cast<uint32_t>(n);
      },
      desc);
  opt->type_name("HEX");
  return opt;
}

void Setup(CLI::App& app, const std::string& name) {
  app.name(name);
  app.set_version_flag("--version", fmt::format("{} version: {}", name, VersionText()),
                       "print the version and exit");
  app.footer("Exit code 2 and one line on standard error for a bad option or value.");
}

int UsageError(const std::string& tool, const std::string& why) {
  fprintf(stderr, "%s: %s\n", tool.c_str(), why.c_str());
  return kUsageExit;
}

namespace {

// The first word of `args` that looks like an option and that neither the
// command at hand nor one of its parents knows: CLI11 reports a missing
// required option first, and the stray word is what an operator mistyped.
// Empty when there is none.
std::string UnknownOption(CLI::App& app, const std::vector<std::string>& args) {
  CLI::App* at = &app;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") break;
    if (w.size() < 2 || w[0] != '-' || (w[1] >= '0' && w[1] <= '9')) {
      for (CLI::App* sub : at->get_subcommands([&](CLI::App* s) { return s->get_name() == w; })) at = sub;
      continue;
    }
    const size_t eq = w.find('=');
    const std::string name = w.substr(0, eq);
    CLI::Option* opt = nullptr;
    for (CLI::App* a = at; a != nullptr && opt == nullptr; a = a->get_parent())
      opt = a->get_option_no_throw(name);
    if (opt == nullptr) return name;
    // Its value is the next word, which is no option and no command.
    if (eq == std::string::npos && opt->get_items_expected_min() > 0) ++i;
  }
  return {};
}

int Outcome(CLI::App& app, const CLI::ParseError& e, const std::vector<std::string>& args) {
  // --help and --version: CLI11 prints them on standard output, exit 0.
  if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
  if (std::string bad = UnknownOption(app, args); !bad.empty())
    return UsageError(app.get_name(), "unknown option " + bad);
  std::string what = e.what();
  for (char& c : what)
    if (c == '\n') c = ' ';
  while (!what.empty() && what.back() == ' ') what.pop_back();
  return UsageError(app.get_name(), what);
}

}  // namespace

int Parse(CLI::App& app, int argc, char** argv) {
  return Parse(app, std::vector<std::string>(argv + 1, argv + argc));
}

int Parse(CLI::App& app, std::vector<std::string> args) {
  // CLI11 takes the words last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return Outcome(app, e, args);
  }
  return -1;
}

int64_t WordInt(const std::string& key, const std::string& text) {
  int64_t v = 0;
  if (!ParseInt(text, INT64_MIN, INT64_MAX, &v)) throw std::invalid_argument(key + "=" + text + ": not a number");
  return v;
}

std::string ResultText(int64_t code) {
  // A value past 32 bits has no name either: the daemon's own text for that.
  const bool fits = code >= INT32_MIN && code <= INT32_MAX;
  return fmt::format("{}({})", fits ? ZarnErrName(static_cast<ZarnErr>(code)) : "UNEXPECTED ERR", code);
}

std::string AnswerText(int64_t answer) {
  if (answer >= 0) return std::to_string(answer);
  if (answer == INT64_MIN) return ResultText(answer);
  return ResultText(-answer);
}

}  // namespace toolcli
