#include <nanobind/stl/string.h>

#include "common/registry.h"
#include "trevok/formats/detect_format.h"

namespace nb = nanobind;
namespace fm = trevok::formats;

namespace {

// A sniffer's tag, or None when it recognises nothing; the file is read without the lock.
nb::object sniff(std::string (*sniffer)(const std::string&), const std::string& path) {
  std::string tag;
  {
    nb::gil_scoped_release release;
    tag = sniffer(path);
  }
  if (tag.empty()) return nb::none();
  return nb::str(tag.c_str());
}

}  // namespace

TREVOK_BINDING(bind_formats_detect) {
  m.def("xml_sniff", [](const std::string& path) { return sniff(&fm::sniff_xml, path); }, nb::arg("path"));
  m.def("json_sniff", [](const std::string& path) { return sniff(&fm::sniff_json, path); }, nb::arg("path"));
  m.def("formats_detect", &fm::detect_format, nb::arg("path"), nb::call_guard<nb::gil_scoped_release>());
}
