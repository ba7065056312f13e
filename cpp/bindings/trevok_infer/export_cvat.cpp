// CVAT for Images 1.1 text from Python's mappings of Detection lists.
#include <nanobind/stl/string.h>

#include "common/registry.h"
#include "trevok/formats/cvat_export.h"
#include "trevok/text/number_format.h"
#include "trevok_infer/detection_fields.h"

namespace nb = nanobind;
using namespace trevok::bind;
using trevok::formats::CvatImage;
using trevok::formats::CvatShape;
using trevok::formats::DetectionKind;

namespace {

// Labels and names must be text; anything else cannot be written into XML.
std::string xml_str(nb::handle h, const char* what) {
  // Checked first because the UTF-8 call below also fails for objects that are not text, and that
  // failure is read as a lone surrogate.
  if (!PyUnicode_Check(h.ptr())) {
    std::string shown = nb::repr(h).c_str();
    throw trevok::TypeError("cannot serialize " + shown + " (type " + Py_TYPE(h.ptr())->tp_name + ")");
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!s) {
    PyErr_Clear();
    PyObject* ascii = PyObject_ASCII(h.ptr());
    if (!ascii) throw nb::python_error();
    std::string shown = PyUnicode_AsUTF8(ascii);
    Py_DECREF(ascii);
    throw trevok::XmlSyntaxError(std::string(what) + " " + shown +
                                     " holds a lone surrogate, which XML 1.0 cannot hold",
                                 0, 0);
  }
  return std::string(s, static_cast<size_t>(n));
}

// str(round(score, 4)), by the interpreter itself for anything but float and int.
std::string score_text(nb::handle score) {
  PyObject* o = score.ptr();
  // Exact floats are rounded and printed by the core: 0.123456 gives 0.1235.
  if (PyFloat_CheckExact(o))
    return trevok::text::float_repr(trevok::text::round_decimal(PyFloat_AS_DOUBLE(o), 4));
  // Rounding an int to 4 decimals changes nothing, so its text is used directly. A bool is not an
  // exact int and goes through round below, which turns True into 1.
  if (PyLong_CheckExact(o)) return str_of(score);
  nb::object rounded = nb::module_::import_("builtins").attr("round")(score, 4);
  return str_of(rounded);
}

// Appends a flat run of x and y: (1, 2), (3, 4) become 1, 2, 3, 4. Two values per point is what
// cvat_points_text relies on when it halves the size.
void read_points(nb::handle points, std::vector<double>& coords) {
  each_point(points, PointForm::Indexed, [&](nb::handle x, nb::handle y) {
    coords.push_back(real(x));
    coords.push_back(real(y));
  });
}

CvatShape read_shape(nb::handle det) {
  const DetectionKeys& k = keys();
  CvatShape s;
  // Type, label and score are read before the geometry, so a record lacking several keys raises
  // KeyError for the first of these, whatever its kind.
  nb::object type = item(det, k.type);
  s.label = xml_str(item(det, k.label), "label");
  s.score = score_text(item(det, k.score));
  s.kind = detection_kind_of(type);
  switch (s.kind) {
    case DetectionKind::Box: {
      nb::object box = sequence(item(det, k.box));
      expect_length(seq_size(box), 4);
      for (Py_ssize_t i = 0; i < 4; ++i) s.coords.push_back(real(seq_item(box, i)));
      break;
    }
    case DetectionKind::Polygon:
    case DetectionKind::Polyline:
      read_points(item(det, k.points), s.coords);
      break;
    case DetectionKind::Keypoint:
      s.coords.push_back(real(item(det, k.x)));
      s.coords.push_back(real(item(det, k.y)));
      break;
    // Any other kind keeps its label and score but gets no coordinates, and does not raise here.
    default:
      break;
  }
  return s;
}

std::string cvat_text(nb::handle all_image_preds, nb::handle images_meta, bool pretty) {
  const DetectionKeys& k = keys();
  PyObject* items_call = PyObject_CallMethod(all_image_preds.ptr(), "items", nullptr);
  if (!items_call) throw nb::python_error();
  // The view that items() returns on a dict is turned into a list here, which fixes the entries
  // and their order for both passes below.
  nb::object entries = sequence(nb::steal(items_call));
  const Py_ssize_t n_images = seq_size(entries);

  // Every label is read before any image is built.
  std::vector<nb::object> lists;
  lists.reserve(static_cast<size_t>(n_images));
  for (Py_ssize_t i = 0; i < n_images; ++i) {
    nb::object entry = sequence(seq_item(entries, i));
    expect_length(seq_size(entry), 2);
    // The sequence is stored and reused by the second pass. An iterator would be used up by this
    // first reading, so it must not be asked for again.
    nb::object dets = sequence(seq_item(entry, 1));
    // The label itself is dropped; the lookup is there to raise KeyError for a missing one before
    // any name, size or shape is converted.
    for (Py_ssize_t j = 0; j < seq_size(dets); ++j) item(seq_item(dets, j), k.label);
    lists.push_back(std::move(dets));
  }

  nb::dict no_meta;
  nb::int_ zero(0);
  std::vector<CvatImage> images(static_cast<size_t>(n_images));
  for (Py_ssize_t i = 0; i < n_images; ++i) {
    CvatImage& image = images[static_cast<size_t>(i)];
    nb::handle name = seq_item(seq_item(entries, i), 0);
    image.name = xml_str(name, "image name");
    // An image without metadata gets the empty dict, and each missing size falls back to zero, so
    // it is written as "0". Sizes that are present keep their Python text: 640.0 stays "640.0".
    nb::object meta = get_or(images_meta, name, no_meta);
    image.width = str_of(get_or(meta, nb::handle(k.width), zero));
    image.height = str_of(get_or(meta, nb::handle(k.height), zero));
    const nb::object& dets = lists[static_cast<size_t>(i)];
    const Py_ssize_t n = seq_size(dets);
    image.shapes.reserve(static_cast<size_t>(n));
    for (Py_ssize_t j = 0; j < n; ++j) image.shapes.push_back(read_shape(seq_item(dets, j)));
  }

  // The images now hold only strings and numbers, so the text is built without the lock. Being
  // declared last, this guard takes the lock back before the Python references above are released.
  nb::gil_scoped_release release;
  return trevok::formats::cvat_text(images, pretty);
}

std::string cvat_points_text(nb::handle points) {
  std::vector<double> coords;
  read_points(points, coords);
  std::string out;
  // The count is in points, not values: 6 coordinates make 3 points.
  trevok::formats::append_cvat_points(out, coords.data(), coords.size() / 2);
  return out;
}

}  // namespace

TREVOK_BINDING(bind_export_cvat) {
  m.def("cvat_format", &cvat_text, nb::arg("all_image_preds"), nb::arg("images_meta"),
        nb::arg("pretty") = true);
  m.def("cvat_format_points", &cvat_points_text, nb::arg("points"));
}
