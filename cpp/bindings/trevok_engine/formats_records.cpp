// The readers' naming and label rules for image records built in Python.
#include <nanobind/stl/string.h>

#include "common/registry.h"
#include "trevok_engine/formats_paths_py.h"
#include "trevok/errors.h"
#include "trevok/formats/detection_kind.h"
#include "trevok/formats/image_list.h"
#include "trevok/formats/paths.h"
#include "trevok/formats/repeated_names.h"

namespace nb = nanobind;
using namespace trevok;

namespace {

// A str as bytes that decode back to it, whatever surrogates it holds (TextBytes::Surrogates).
std::string text_bytes(nb::handle text) {
  nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!bytes.is_valid()) throw nb::python_error();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The stored name of an image found on disk (formats::name_in_folder of both paths made absolute).
nb::object name_image(nb::handle img_path, nb::handle img_dir) {
  const std::string image = formats::abspath(bind::fs_bytes(img_path));
  const std::string dir = bind::fs_bytes(img_dir);
  return bind::fs_str(formats::name_in_folder(image, dir.empty() ? dir : formats::abspath(dir)));
}

// The sorted distinct labels of every entry of every record (ImageList::collect_labels).
nb::list collect_labels(nb::handle images) {
  formats::ImageList list;
  formats::ImageEntry all;
  for (nb::handle im : images) {
    for (const formats::KindRow& kind : formats::kKinds) {
      for (nb::handle entry : im[kind.list_key]) {
        nb::object label = entry["label"];
        if (!PyUnicode_Check(label.ptr())) throw trevok::TypeError("a label must be a str");
        all.tags.push_back(list.intern(text_bytes(label)));
      }
    }
  }
  list.images.push_back(std::move(all));
  list.collect_labels();
  return bind::labels_to_python(list, bind::TextBytes::Surrogates);
}

// The names more than one record carries (formats::repeated_names), each once.
nb::list repeated_names(nb::handle images) {
  std::vector<std::string> names;
  for (nb::handle im : images) {
    nb::object name = im["name"];
    if (!PyUnicode_Check(name.ptr())) throw trevok::TypeError("an image name must be a str");
    names.push_back(text_bytes(name));
  }
  nb::list out;
  for (const std::string& name : formats::repeated_names(names)) {
    out.append(nb::steal(bind::detail::utf8(name, bind::TextBytes::Surrogates)));
  }
  return out;
}

}  // namespace

TREVOK_BINDING(bind_formats_records) {
  m.def("formats_name_image", &name_image, nb::arg("img_path"), nb::arg("img_dir"));
  m.def("formats_collect_labels", &collect_labels, nb::arg("images"));
  m.def("formats_repeated_names", &repeated_names, nb::arg("images"));
}
