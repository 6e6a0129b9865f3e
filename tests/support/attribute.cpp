/*
 * Runs /usr/bin/chattr as a child process, once to add a flag to a path and once more to take it
 * off; an Attribute exists only when the adding run exited with 0.
 */
#include "support/attribute.hpp"

#include "support/process.hpp"

#include <unistd.h>

namespace kestrin::test {

std::unique_ptr<Attribute> Attribute::set(const std::string& path, char flag, std::string& why_not) {
  if (::access("/usr/bin/chattr", X_OK) != 0) {
    why_not = "chattr (e2fsprogs) is not installed";
    return nullptr;
  }
  const RunResult r = run({.args = {std::string("+") + flag, path}}, "/usr/bin/chattr");
  if (r.status != 0) {
    why_not = "the file system refuses chattr +" + std::string(1, flag) + ": " + r.err;
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Attribute>(new Attribute(path, flag));
}

Attribute::~Attribute() { run({.args = {std::string("-") + flag_, path_}}, "/usr/bin/chattr"); }

}  // namespace kestrin::test
