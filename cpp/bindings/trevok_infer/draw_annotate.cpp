// Drawing Detection records onto an image array in place (the caller passes its copy).
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <opencv2/core.hpp>

#include "common/registry.h"
#include "trevok/draw/annotate.h"
#include "trevok/draw/score_label.h"
#include "trevok/text/number_format.h"
#include "trevok_infer/detection_fields.h"

namespace nb = nanobind;
using namespace trevok::bind;
using trevok::draw::Mark;
using trevok::draw::MarkKind;

namespace {

using Image = nb::ndarray<nb::device::cpu>;

// A view of the array's own pixels: rows may be padded, pixels must be packed.
cv::Mat view_of(Image& a) {
  if (a.dtype() != nb::dtype<uint8_t>())
    throw trevok::TypeError("image must be an 8-bit array (rows, columns[, channels])");
  if (a.ndim() != 2 && a.ndim() != 3)
    throw trevok::ValueError("image must be an 8-bit array (rows, columns[, channels])");
  const int rows = static_cast<int>(a.shape(0)), cols = static_cast<int>(a.shape(1));
  const int channels = a.ndim() == 3 ? static_cast<int>(a.shape(2)) : 1;
  if (channels < 1 || channels > 4) throw trevok::ValueError("image must have 1 to 4 channels");
  if (rows == 0 || cols == 0) return cv::Mat();  // nothing to draw on; every shape is clipped away
  const bool packed = (a.ndim() == 2 || a.stride(2) == 1 || a.shape(2) == 1) &&
                      (a.stride(1) == channels || cols <= 1) && a.stride(0) >= cols * channels;
  if (!packed) throw trevok::ValueError("image pixels must be stored row by row (a C-ordered array)");
  return cv::Mat(rows, cols, CV_8UC(channels), static_cast<uint8_t*>(a.data()),
                 static_cast<size_t>(a.stride(0)));
}

cv::Scalar color_of(nb::handle value) {
  PyObject* o = value.ptr();
  if (PyFloat_Check(o) || PyLong_Check(o)) return cv::Scalar(real(value));
  nb::object seq = sequence(value);
  Py_ssize_t n = seq_size(seq);
  if (n < 1 || n > 4) throw trevok::ValueError("a colour must hold 1 to 4 values");
  cv::Scalar c(0, 0, 0, 0);
  for (Py_ssize_t i = 0; i < n; ++i) c[static_cast<int>(i)] = real(seq_item(seq, i));
  return c;
}

// f"{label} {score * 100:.0f}%"
std::string score_text(nb::handle label, nb::handle score) {
  std::string out = formatted(label, "");
  out += ' ';
  PyObject* s = score.ptr();
  if (PyFloat_CheckExact(s)) {
    trevok::text::append_fixed(out, PyFloat_AS_DOUBLE(s) * 100, 0);
  } else {
    PyObject* scaled = PyNumber_Multiply(s, nb::int_(100).ptr());
    if (!scaled) throw nb::python_error();
    out += formatted(nb::steal(scaled), ".0f");
  }
  out += '%';
  return out;
}

std::vector<cv::Point> pixel_points(nb::handle points, std::vector<double>* xs = nullptr,
                                    std::vector<double>* ys = nullptr) {
  nb::object pts = sequence(points);
  Py_ssize_t n = seq_size(pts);
  std::vector<cv::Point> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object pair = sequence(seq_item(pts, i));
    expect_length(seq_size(pair), 2);
    nb::handle x = seq_item(pair, 0), y = seq_item(pair, 1);
    out.emplace_back(pixel(x), pixel(y));
    if (xs) xs->push_back(real(x)), ys->push_back(real(y));
  }
  return out;
}

enum Type : char { kOther, kPolygon, kBox, kPolyline, kKeypoint, kTag };

Type type_of(nb::handle det) {
  nb::object t = item(det, keys().type);
  PyObject* o = t.ptr();
  if (!PyUnicode_Check(o)) return kOther;
  if (PyUnicode_CompareWithASCIIString(o, "polygon") == 0) return kPolygon;
  if (PyUnicode_CompareWithASCIIString(o, "bbox") == 0) return kBox;
  if (PyUnicode_CompareWithASCIIString(o, "polyline") == 0) return kPolyline;
  if (PyUnicode_CompareWithASCIIString(o, "keypoint") == 0) return kKeypoint;
  if (PyUnicode_CompareWithASCIIString(o, "tag") == 0) return kTag;
  return kOther;
}

// Fields are read pass by pass, in drawing order, so a faulty record fails where
// the pass that draws it reaches it.
std::vector<Mark> read_marks(nb::handle all_preds, nb::handle color_map, bool compensated_mean) {
  const DetectionKeys& k = keys();
  nb::object preds = sequence(all_preds);
  const Py_ssize_t n = seq_size(preds);
  nb::object fallback = nb::make_tuple(200, 200, 200);
  auto col = [&](nb::handle det) {
    return color_of(get_or(color_map, item(det, k.label), fallback));
  };

  std::vector<Type> types(static_cast<size_t>(n));
  std::vector<Mark> marks;
  std::vector<std::pair<size_t, nb::handle>> polygons;  // mark index, record
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle det = seq_item(preds, i);
    types[static_cast<size_t>(i)] = type_of(det);
    if (types[static_cast<size_t>(i)] != kPolygon) continue;
    Mark m;
    m.kind = MarkKind::Polygon;
    std::vector<double> xs, ys;
    m.points = pixel_points(item(det, k.points), &xs, &ys);
    if (m.points.empty()) continue;  // nothing to fill, outline or label
    m.color = col(det);
    m.anchor = cv::Point(pixel(nb::float_(trevok::draw::vertex_mean(xs, compensated_mean))),
                         pixel(nb::float_(trevok::draw::vertex_mean(ys, compensated_mean))));
    polygons.emplace_back(marks.size(), det);
    marks.push_back(std::move(m));
  }
  // One later pass: every record of `type`, read by `fill` into a mark (false: nothing drawn).
  auto pass = [&](Type type, MarkKind kind, auto fill) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (types[static_cast<size_t>(i)] != type) continue;
      nb::handle det = seq_item(preds, i);
      Mark m;
      m.kind = kind;
      if (fill(det, m)) marks.push_back(std::move(m));
    }
  };
  auto label_text = [&](nb::handle det) { return score_text(item(det, k.label), item(det, k.score)); };
  pass(kBox, MarkKind::Box, [&](nb::handle det, Mark& m) {
    nb::object box = sequence(item(det, k.box));
    expect_length(seq_size(box), 4);
    m.points = {cv::Point(pixel(seq_item(box, 0)), pixel(seq_item(box, 1))),
                cv::Point(pixel(seq_item(box, 2)), pixel(seq_item(box, 3)))};
    m.color = col(det);
    m.text = label_text(det);
    return true;
  });
  pass(kPolyline, MarkKind::Polyline, [&](nb::handle det, Mark& m) {
    m.points = pixel_points(item(det, k.points));
    if (m.points.empty()) return false;
    m.color = col(det);
    m.text = label_text(det);
    return true;
  });
  pass(kKeypoint, MarkKind::Keypoint, [&](nb::handle det, Mark& m) {
    m.points = {cv::Point(pixel(item(det, k.x)), pixel(item(det, k.y)))};
    m.color = col(det);
    return true;
  });
  pass(kTag, MarkKind::Tag, [&](nb::handle det, Mark& m) {
    m.text = "[TAG] " + label_text(det);
    m.color = col(det);
    return true;
  });
  for (auto& [index, det] : polygons) marks[index].text = label_text(det);
  return marks;
}

// The default style with any of draw_style()'s keys, DRAW_<layer> switches and
// COMPENSATED_MEAN overridden by `style` (None: the defaults).
trevok::draw::DrawStyle style_of(nb::handle style) {
  trevok::draw::DrawStyle s;
  if (style.is_none()) return s;
  nb::dict d = nb::cast<nb::dict>(style);
  auto num = [&](const char* key, double& field) {
    if (d.contains(key)) field = real(d[key]);
  };
  auto whole = [&](const char* key, int& field) {
    if (d.contains(key)) field = nb::cast<int>(d[key]);
  };
  auto flag = [&](const char* key, bool& field) {
    if (d.contains(key)) field = PyObject_IsTrue(nb::object(d[key]).ptr()) == 1;
  };
  num("MASK_ALPHA", s.mask_alpha);
  whole("BOX_THICKNESS", s.box_thickness);
  whole("KP_RADIUS", s.kp_radius);
  whole("POLY_THICKNESS", s.poly_thickness);
  num("FONT_SCALE", s.font_scale);
  whole("LABEL_THICKNESS", s.label_thickness);
  flag("DRAW_MASKS", s.draw_masks);
  flag("DRAW_BOXES", s.draw_boxes);
  flag("DRAW_POLYLINES", s.draw_polylines);
  flag("DRAW_KEYPOINTS", s.draw_keypoints);
  flag("DRAW_TAGS", s.draw_tags);
  flag("COMPENSATED_MEAN", s.compensated_mean);
  return s;
}

void draw_annotate(Image output, nb::handle all_preds, nb::handle color_map, nb::handle style) {
  cv::Mat view = view_of(output);
  const trevok::draw::DrawStyle s = style_of(style);
  std::vector<Mark> marks = read_marks(all_preds, color_map, s.compensated_mean);
  nb::gil_scoped_release release;
  trevok::draw::annotate_in_place(view, marks, s);
}

void draw_score_label(Image img, const std::string& text, nb::handle x, nb::handle y, nb::handle color,
                      nb::handle style) {
  cv::Mat view = view_of(img);
  const int px = pixel(x), py = pixel(y);
  const cv::Scalar c = color_of(color);
  const trevok::draw::DrawStyle s = style_of(style);
  nb::gil_scoped_release release;
  trevok::draw::draw_score_label(view, text, px, py, c, s);
}

nb::dict draw_style() {
  const trevok::draw::DrawStyle s;
  nb::dict d;
  d["MASK_ALPHA"] = s.mask_alpha;
  d["BOX_THICKNESS"] = s.box_thickness;
  d["KP_RADIUS"] = s.kp_radius;
  d["POLY_THICKNESS"] = s.poly_thickness;
  d["FONT_SCALE"] = s.font_scale;
  d["LABEL_THICKNESS"] = s.label_thickness;
  return d;
}

}  // namespace

TREVOK_BINDING(bind_draw_annotate) {
  m.def("draw_annotate", &draw_annotate, nb::arg("output").noconvert(), nb::arg("all_preds"), nb::arg("color_map"),
        nb::arg("style") = nb::none());
  m.def("draw_score_label", &draw_score_label, nb::arg("img").noconvert(), nb::arg("text"), nb::arg("x"),
        nb::arg("y"), nb::arg("color"), nb::arg("style") = nb::none());
  m.def("draw_style", &draw_style);
}
