// File opening for the Python readers that hand a file on (PyTorch's loader, key
// files, image decoding): the core's regular-file rule, as a descriptor.
#include <nanobind/nanobind.h>

#include <string>

#include "common/registry.h"
#include "trevok/formats/dataset_files.h"

namespace nb = nanobind;

TREVOK_BINDING(bind_formats_files) {
  m.def(
      "formats_open_regular",
      [](nb::bytes path) {
        const std::string p(path.c_str(), path.size());
        nb::gil_scoped_release unlocked;
        return trevok::formats::open_regular_file(p);
      },
      nb::arg("path"),
      "A file descriptor open for reading on the file-system path `path` (bytes); OSError "
      "(EINVAL \"not a regular file\") for a device, FIFO or socket. The caller closes it.");
}
