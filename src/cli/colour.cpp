#include "cli/colour.hpp"

#include <cstdlib>

namespace kestrin {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

bool set_non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

ColourEnv colour_env_from_process() {
  return {variable("CLICOLOR"), variable("NO_COLOR"), variable("CLICOLOR_FORCE"), variable("TERM"), variable("CI")};
}

bool colour_wanted(const ColourEnv& env, bool is_terminal) {
  // CLICOLOR set votes: "0" against colour, anything else for it; unset it does not vote.
  if (set_non_empty(env.no_color)) {
    return false;
  }
  if (set_non_empty(env.clicolor_force)) {
    return true;
  }
  if ((env.clicolor && *env.clicolor == "0") || !is_terminal) {
    return false;
  }
  if (env.term && *env.term != "dumb") {
    return true;
  }
  // A terminal with no usable TERM: CI systems show colour in their logs; CLICOLOR, set and not
  // "0" here, votes for it.
  return env.clicolor.has_value() || env.ci.has_value();
}

}  // namespace kestrin
