// Constants both packages take from the core, registered in both modules.
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "common/registry.h"
#include "trevok/formats/image_files.h"

namespace nb = nanobind;

TREVOK_BINDING(bind_shared_constants) {
  m.def("formats_image_extensions", [] { return trevok::formats::image_extensions(); });
}
