#include "app/startup_sequence.h"

#include <utility>

#include "common/logger.h"

StartupSequence& StartupSequence::Then(std::string name, std::function<void()> step) {
  steps_.push_back({std::move(name), [step = std::move(step)]() -> std::optional<int> {
                      step();
                      return std::nullopt;
                    }});
  return *this;
}

StartupSequence& StartupSequence::ThenCheck(std::string name, Check step) {
  steps_.push_back({std::move(name), std::move(step)});
  return *this;
}

StartupSequence& StartupSequence::ThenOrExit(std::string name, std::function<bool()> step, std::string fatal,
                                             int code) {
  return ThenCheck(std::move(name),
                   [step = std::move(step), fatal = std::move(fatal), code]() -> std::optional<int> {
                     if (step()) return std::nullopt;
                     ZLOG(LogTopic::General, LogFatal, "{}", fatal);
                     return code;
                   });
}

std::optional<int> StartupSequence::Run() const {
  for (const Step& s : steps_)
    if (std::optional<int> code = s.run()) return code;
  return std::nullopt;
}

std::vector<std::string> StartupSequence::names() const {
  std::vector<std::string> out;
  for (const Step& s : steps_) out.push_back(s.name);
  return out;
}
