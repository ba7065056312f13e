#include <nanobind/stl/map.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "common/registry.h"
#include "trevok/formats/cvat_merge.h"
#include "trevok/formats/replace_file.h"

namespace nb = nanobind;
namespace fm = trevok::formats;

namespace {

std::vector<const fm::CvatElements*> element_lists(const nb::list& lists) {
  std::vector<const fm::CvatElements*> out;
  out.reserve(lists.size());
  for (nb::handle h : lists) out.push_back(nb::cast<const fm::CvatElements*>(h));
  return out;
}

}  // namespace

TREVOK_BINDING(bind_formats_cvat_merge) {
  nb::class_<fm::CvatElements>(m, "CvatElements")
      .def("__len__", [](const fm::CvatElements& e) { return e.nodes.size(); })
      .def("names", &fm::cvat_image_names)
      .def("child_count", &fm::cvat_child_count)
      .def("child_tag_counts", &fm::cvat_child_tag_counts)
      .def("label_names", [](const fm::CvatElements& e) {
        std::vector<std::string> names;
        for (const auto& label : e.nodes) names.push_back(fm::cvat_label_name(label));
        return names;
      });

  m.def("cvat_merge_read", [](const std::string& path) {
    fm::CvatMergeInput input;
    {
      nb::gil_scoped_release release;
      input = fm::read_cvat_merge_input(path);
    }
    return nb::make_tuple(std::move(input.images), std::move(input.labels));
  }, nb::arg("xml_path"));
  m.def("cvat_merge_shared_names", &fm::cvat_shared_image_names, nb::arg("inputs"),
        nb::call_guard<nb::gil_scoped_release>());
  m.def("cvat_merge_display_names", &fm::cvat_input_display_names, nb::arg("paths"));
  m.def("cvat_merge_missing", [](const nb::list& images, const std::string& images_dir) {
    const auto lists = element_lists(images);
    nb::gil_scoped_release release;
    return fm::cvat_missing_images(lists, images_dir);
  }, nb::arg("images"), nb::arg("images_dir"));
  m.def("cvat_merge_labels", [](const nb::list& label_lists) {
    return fm::cvat_merge_labels(element_lists(label_lists));
  }, nb::arg("label_lists"));
  m.def("cvat_merge_text", [](const nb::list& images, const fm::CvatElements& labels) {
    const auto lists = element_lists(images);
    std::string text;
    {
      nb::gil_scoped_release release;
      text = fm::cvat_merged_text(lists, labels);
    }
    return nb::bytes(text.data(), text.size());
  }, nb::arg("images"), nb::arg("labels"));
  m.def("formats_write_replacing", [](const std::string& path, const nb::bytes& data) {
    const std::string_view view(data.c_str(), data.size());
    nb::gil_scoped_release release;
    fm::write_file_replacing(path, view);
  }, nb::arg("path"), nb::arg("data"));
}
