// copy_env_file: copy one matched dotenv file, handed over open, into its place beneath the target.
#pragma once

#include "copy/outcome.hpp"
#include "copy/target.hpp"
#include "sys/fd.hpp"

#include <string_view>

namespace kestrin {

// The matched file as the search found it: a name in a directory it holds open.
struct SourceFile {
  sys::Expected<int> dir;  // the error when the search could not get a handle of the directory again
  const char* name;        // as listed
};

// Where the copy goes: a directory below the target root (names separated by "/", "" for the root)
// and the name in it.
struct Destination {
  std::string_view below;
  std::string_view name;
};

// Finds or makes the destination's directory, then gives the destination (the file at the end of
// its symbolic links, which must stay within the target) the source's contents and exact
// permission bits, never leaving it half-written: a new file is linked in whole, an existing one
// replaced by rename after its data is on disk. A destination that already holds exactly the
// source's bytes and bits is left untouched, and so is one that is the source itself; both count as
// copied. FIFOs and devices, and files that can be written but not replaced, are written in place.
// An empty name names the directory itself, which no file can replace (EISDIR); nothing is made.
// Holds at most three descriptors at a time, counting the one the Target keeps.
CopyOutcome copy_env_file(const SourceFile& source, const Destination& destination, Target& target);

}  // namespace kestrin
