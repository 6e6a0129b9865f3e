#include "cli/colour.hpp"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(Colour, DecisionFromTheVariablesAndWhetherTheStreamIsATerminal) {
  struct Case {
    ColourEnv env;
    bool terminal;
    bool colour;
  };
  const Case cases[] = {
      // Nothing set: never, even on a terminal, since TERM is missing.
      {{}, false, false},
      {{}, true, false},
      // A terminal with a usable TERM.
      {{.term = "xterm-256color"}, true, true},
      {{.term = ""}, true, true},
      {{.term = "dumb"}, true, false},
      {{.term = "xterm"}, false, false},
      // NO_COLOR wins over everything when non-empty; empty it is ignored.
      {{.no_color = "1", .term = "xterm"}, true, false},
      {{.clicolor = "1", .no_color = "1", .clicolor_force = "1", .term = "xterm", .ci = "true"}, true, false},
      {{.no_color = "", .term = "xterm"}, true, true},
      // CLICOLOR_FORCE non-empty, "0" included, colours even a pipe; empty it is ignored.
      {{.clicolor_force = "0"}, false, true},
      {{.clicolor = "0", .clicolor_force = "1"}, false, true},
      {{.clicolor_force = ""}, false, false},
      // CLICOLOR=0 turns colour off on a terminal; any other value only helps when TERM does not.
      {{.clicolor = "0", .term = "xterm"}, true, false},
      {{.clicolor = "1"}, true, true},
      {{.clicolor = ""}, true, true},
      {{.clicolor = "1", .term = "dumb"}, true, true},
      {{.clicolor = "1"}, false, false},
      // CI set, even empty, colours a terminal without a usable TERM.
      {{.term = "dumb", .ci = ""}, true, true},
      {{.ci = "true"}, true, true},
      {{.ci = "true"}, false, false},
      {{.clicolor = "0", .ci = "true"}, true, false},
  };
  for (const auto& c : cases) {
    const auto show = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("unset"); };
    EXPECT_EQ(colour_wanted(c.env, c.terminal), c.colour)
        << "CLICOLOR=" << show(c.env.clicolor) << " NO_COLOR=" << show(c.env.no_color)
        << " CLICOLOR_FORCE=" << show(c.env.clicolor_force) << " TERM=" << show(c.env.term) << " CI=" << show(c.env.ci)
        << " terminal=" << c.terminal;
  }
}

}  // namespace
}  // namespace kestrin
