// Fuzz target for the options file reader: the input is the file's bytes.
//
// Checks: parse_options_json and the plain reference reader agree on acceptance and on the field
// (absent, or the same list), except for texts nesting deeper than the reference follows; an
// accepted list written back in both shapes (object and one-element array, raw and escaped) reads
// back the same; and for one input in eight, read_options_file on a real .velmora/options.json
// holding the bytes gives what parse_options_json gave.

#include "fuzz_check.hpp"
#include "json_text.hpp"
#include "reference_json.hpp"

#include "locations/options_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace kestrin;
using namespace kestrin::fuzz;

namespace {

// A repository root made once per process, removed again at exit.
class ScratchRepo {
public:
  ScratchRepo() {
    // Where the run keeps its temporary files (TMPDIR), as every other test does.
    const char* tmpdir = std::getenv("TMPDIR");
    std::string name = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/kestrin-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(name.data()) != nullptr);
    root_ = name;
    FUZZ_CHECK(::mkdir(velmora().c_str(), 0755) == 0);
  }
  ~ScratchRepo() {
    ::unlink(file().c_str());
    ::rmdir(velmora().c_str());
    ::rmdir(root_.c_str());
  }
  ScratchRepo(const ScratchRepo&) = delete;
  ScratchRepo& operator=(const ScratchRepo&) = delete;

  const std::string& root() const { return root_; }

  void write(std::string_view bytes) const {
    const int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    FUZZ_CHECK(::close(fd) == 0);
  }

private:
  std::string velmora() const { return root_ + "/.velmora"; }
  std::string file() const { return velmora() + "/options.json"; }

  std::string root_;
};

// The same inputs take the file path on every run, so a saved input reproduces what it found.
bool through_a_file(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : bytes) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return hash % 8 == 0;
}

void check_reads_back(const std::vector<std::string>& list) {
  for (const NonAscii non_ascii : {NonAscii::raw, NonAscii::escaped}) {
    const std::string array = json_array(list, non_ascii);
    for (const std::string& text : {"{\"copy_locations\":" + array + "}", "[" + array + "]"}) {
      const std::optional<OptionsConfig> again = parse_options_json(text);
      FUZZ_CHECK(again && again->copy_locations == list);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<OptionsConfig> parsed = parse_options_json(text);
  const OptionsVerdict reference = reference_options_json(text);

  if (reference.verdict != Verdict::too_deep) {
    FUZZ_CHECK(parsed.has_value() == (reference.verdict == Verdict::accepted));
    FUZZ_CHECK(!parsed || parsed->copy_locations == reference.copy_locations);
  }
  if (parsed && parsed->copy_locations) {
    for (const std::string& location : *parsed->copy_locations) {
      FUZZ_CHECK(reference_is_utf8(location));
    }
    check_reads_back(*parsed->copy_locations);
  }

  if (through_a_file(text)) {
    static const ScratchRepo repo;
    repo.write(text);
    FUZZ_CHECK(read_options_file(repo.root()) == (parsed ? parsed->copy_locations : std::nullopt));
  }
  return 0;
}
