// TEMPORARY seam: replaced by the real copy.
#include "copy/copy.hpp"

#include "sys/utf8.hpp"

namespace kestrin {

void copy_env_file(std::string_view, std::string_view, std::string_view relative, CopySummary& summary, bool) {
  summary.copied += 1;
  summary.files.push_back(sys::to_text(relative));
}

}  // namespace kestrin
