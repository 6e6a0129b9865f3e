// Attribute: a file attribute (chattr +a, +i) set for one test and taken off again.
#pragma once

#include <memory>
#include <string>

namespace kestrin::test {

// Sets a file attribute with chattr and takes it off again when dropped, so that the test's own
// clean-up can remove the directory.
class Attribute {
public:
  // Returns nothing and sets `why_not` when chattr is missing or the file system refuses the flag.
  static std::unique_ptr<Attribute> set(const std::string& path, char flag, std::string& why_not);
  Attribute(const Attribute&) = delete;
  Attribute& operator=(const Attribute&) = delete;
  ~Attribute();

private:
  Attribute(std::string path, char flag) : path_(std::move(path)), flag_(flag) {}
  std::string path_;
  char flag_;
};

}  // namespace kestrin::test
