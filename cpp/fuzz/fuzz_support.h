// Shared pieces of the fuzz harnesses: the libFuzzer entry point's signature, a
// private scratch folder for readers that take paths, and a byte reader that
// turns the input into small numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

#include "trevok/formats/file_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace trevok::fuzz {

// A folder of this process under TMPDIR, created once (the fuzzer runs many inputs) and
// removed with everything in it when the process exits normally; a crash leaves it for study.
inline const std::string& scratch_folder() {
  struct Scratch {
    std::string path;
    Scratch() {
      const char* base = std::getenv("TMPDIR");
      path = std::string(base && *base ? base : "/tmp") + "/trevok-fuzz-XXXXXX";
      if (!::mkdtemp(path.data())) std::abort();
    }
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Scratch folder;
  return folder.path;
}

// Writes the input to <scratch>/<name> and returns the path.
inline std::string input_file(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::string path = scratch_folder() + "/" + name;
  formats::write_file(path, std::string(reinterpret_cast<const char*>(data), size));
  return path;
}

// Takes small numbers from the front of the input; zeros once it is used up.
struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  // A value in [lo, hi] from one byte.
  double in(double lo, double hi) { return lo + (hi - lo) * byte() / 255.0; }
};

}  // namespace trevok::fuzz
