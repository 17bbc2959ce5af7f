// The daemon's start-up as an ordered list of named steps, run one after the
// other on the main thread. A step goes on or ends the run with the process's
// exit code; an exception ends the run too and passes to the caller, which
// maps it (App::Run). Built and run by App::runNormal; not shared.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

class StartupSequence {
 public:
  // Empty: go on; a value: the run ends here with that exit code.
  using Check = std::function<std::optional<int>()>;

  // A step that always goes on (or throws).
  StartupSequence& Then(std::string name, std::function<void()> step);
  // A step that may end the run with an exit code.
  StartupSequence& ThenCheck(std::string name, Check step);
  // A step that goes on when it answers true; false logs `fatal` at the
  // fatal level and ends the run with `code`.
  StartupSequence& ThenOrExit(std::string name, std::function<bool()> step, std::string fatal, int code);

  // Runs the steps in order up to the first that ends the run: its exit
  // code; empty when every step went on.
  std::optional<int> Run() const;
  std::vector<std::string> names() const;

 private:
  struct Step {
    std::string name;
    Check run;
  };
  std::vector<Step> steps_;
};
