#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "common/registry.h"
#include "trevok_engine/formats_paths_py.h"
#include "trevok/formats/coco_reader.h"

namespace nb = nanobind;
namespace fm = trevok::formats;

TREVOK_BINDING(bind_formats_coco) {
  m.def("coco_find_file", [](nb::handle path) { return trevok::bind::found_file(path, &fm::coco_file_for); },
        nb::arg("path"));
  m.def("coco_find_files", [](nb::handle path) {
    const std::string p = trevok::bind::fs_bytes(path);
    std::vector<std::string> found;
    {
      nb::gil_scoped_release release;
      found = fm::coco_files_for(p);
    }
    nb::list out;
    for (const auto& f : found) out.append(trevok::bind::fs_str(f));
    return out;
  }, nb::arg("path"));

  // size_of(name) -> (width, height) or None, asked for images without a size;
  // None turns the size look-up off. An Exception it raises, or an answer of the
  // wrong shape, counts as "no size"; KeyboardInterrupt, SystemExit and the like
  // end the read.
  m.def("coco_read", [](nb::handle file_text, nb::object size_of) {
    const std::string file = trevok::bind::fs_bytes(file_text);
    fm::ImageSizeFn size_fn;
    if (!size_of.is_none()) {
      size_fn = [&size_of](const std::string& name) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
        nb::gil_scoped_acquire acquire;
        try {
          nb::object r = size_of(nb::str(name.c_str(), name.size()));
          if (r.is_none()) return std::nullopt;
          return std::make_pair(nb::cast<std::int64_t>(r[0]), nb::cast<std::int64_t>(r[1]));
        } catch (nb::python_error& e) {
          if (!e.matches(PyExc_Exception)) throw;
          return std::nullopt;
        } catch (const nb::cast_error&) {
          return std::nullopt;
        }
      };
    }
    fm::SkipCounts skipped;
    auto [images, list] = trevok::bind::images_to_python_overlapped([&](const fm::ImagesReady& ready) {
      fm::CocoResult result = fm::read_coco(file, size_fn, ready);
      skipped = std::move(result.skipped);
      return std::move(result.list);
    }, trevok::bind::TextBytes::Surrogates);
    nb::list labels = trevok::bind::labels_to_python(list, trevok::bind::TextBytes::Surrogates);
    return nb::make_tuple(images, labels, trevok::bind::skip_counts(skipped));
  }, nb::arg("file"), nb::arg("size_of").none());

  // One small document in memory: (first image record, {reason: count}).
  m.def("coco_read_text", [](std::string json) {
    fm::CocoResult result = fm::read_coco_text(std::move(json), {});
    nb::list images = trevok::bind::images_to_python(result.list, trevok::bind::TextBytes::Surrogates);
    return nb::make_tuple(images[0], trevok::bind::skip_counts(result.skipped));
  }, nb::arg("json"));
}
