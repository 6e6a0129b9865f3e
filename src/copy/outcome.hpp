// CopyError and CopyOutcome: how one copy ended, in the copy's own words.
#pragma once

#include <expected>

namespace kestrin {

// Why one file was not copied: an operating-system error, or one of the copy's own refusals, which
// no errno names.
struct CopyError {
  enum class Kind {
    system,               // `error` holds the errno
    not_regular_file,     // the source is neither a regular file nor a link to one
    leaves_target,        // a symbolic link in the target leads out of it
    destination_changed,  // another process swapped the destination between its check and its write
    hard_linked,          // a file to be written in place has other names, which would change too
    too_large_in_place,   // a source to be written in place is larger than it may be read into memory
  };
  Kind kind = Kind::system;
  int error = 0;  // the errno, for Kind::system

  static CopyError system(int err) { return {Kind::system, err}; }
  bool operator==(const CopyError&) const = default;
};

// Why a copy did not happen: its directory could not be found or made, or the copy itself failed.
struct CopyFailure {
  enum class Step { directory, copy };
  Step step;
  CopyError error;
};

using CopyOutcome = std::expected<void, CopyFailure>;

}  // namespace kestrin
