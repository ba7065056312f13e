// The whole-file write's temporary name, one rule for the native and the Python writers.
#include <unistd.h>

#include <string>

#include "common/registry.h"
#include "trevok/formats/replace_file.h"

namespace nb = nanobind;
namespace fm = trevok::formats;

TREVOK_BINDING(bind_replace_file) {
  // Paths travel as file-system bytes: a name need not be UTF-8.
  m.def("formats_create_partial", [](const nb::bytes& path) {
    const std::string target(path.c_str(), path.size());
    fm::PartialFile partial;
    {
      nb::gil_scoped_release release;
      partial = fm::create_partial(target);
      ::close(partial.fd);
    }
    return nb::bytes(partial.path.data(), partial.path.size());
  }, nb::arg("path"));
}
