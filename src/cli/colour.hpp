// The colour decision: whether help and command-line errors carry escape sequences on a stream.
#pragma once

#include <optional>
#include <string>

namespace kestrin {

// The environment variables that steer colour; nullopt when a variable is not set.
struct ColourEnv {
  std::optional<std::string> clicolor;
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor_force;
  std::optional<std::string> term;
  std::optional<std::string> ci;
};

// The colour variables of this process's environment.
ColourEnv colour_env_from_process();

// True when a stream (a terminal or not) should get escape sequences under `env`. NO_COLOR beats
// CLICOLOR_FORCE, which beats everything else; a stream that is not a terminal gets none unless forced.
bool colour_wanted(const ColourEnv& env, bool is_terminal);

}  // namespace kestrin
