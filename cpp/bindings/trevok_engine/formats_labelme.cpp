// LabelMe reader: the annotation files of a dataset path, read into records.
#include <nanobind/stl/string.h>

#include "common/registry.h"
#include "trevok_engine/formats_paths_py.h"
#include "trevok/formats/labelme_reader.h"

namespace nb = nanobind;
using namespace trevok;

TREVOK_BINDING(bind_formats_labelme) {
  m.def(
      "labelme_list_files",
      [](nb::handle path) { return bind::annotation_files(path, formats::labelme_annotation_files); },
      nb::arg("path"));
  m.def(
      "labelme_read_files",
      [](nb::handle files) { return bind::read_annotation_files(files, formats::labelme_read_files); },
      nb::arg("files"));
}
