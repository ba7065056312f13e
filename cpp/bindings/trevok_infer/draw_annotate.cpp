// Drawing Detection records onto an image array in place (the caller passes its copy).
// What is drawn, in which order and with which texts is decided by the core
// (trevok/draw/marks.h); this file reads the records' fields for it.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <opencv2/core.hpp>

#include "common/registry.h"
#include "trevok/draw/annotate.h"
#include "trevok/draw/marks.h"
#include "trevok/draw/score_label.h"
#include "trevok_infer/detection_fields.h"

namespace nb = nanobind;
using namespace trevok::bind;
using trevok::formats::DetectionKind;

namespace {

using Image = nb::ndarray<nb::device::cpu>;

// A view of the array's own pixels: rows may be padded, pixels must be packed.
cv::Mat view_of(Image& a) {
  // The type is checked before anything else because the strides below are counted in elements;
  // for 8-bit data these equal bytes, which is the unit cv::Mat wants for its row step.
  if (a.dtype() != nb::dtype<uint8_t>())
    throw trevok::TypeError("image must be an 8-bit array (rows, columns[, channels])");
  if (a.ndim() != 2 && a.ndim() != 3)
    throw trevok::ValueError("image must be an 8-bit array (rows, columns[, channels])");
  const int rows = static_cast<int>(a.shape(0)), cols = static_cast<int>(a.shape(1));
  const int channels = a.ndim() == 3 ? static_cast<int>(a.shape(2)) : 1;
  if (channels < 1 || channels > 4) throw trevok::ValueError("image must have 1 to 4 channels");
  if (rows == 0 || cols == 0) return cv::Mat();  // nothing to draw on; every shape is clipped away
  // Channels must be adjacent and pixels must follow each other without gaps, while rows may have
  // spare room at the end. For 640 columns of 3 channels that means strides of 1 and 3 and a row
  // stride of at least 1920. A channel-reversed slice has stride -1 and is refused. With a single
  // channel or a single column the matching stride is never stepped over, so its value does not
  // matter.
  const bool packed = (a.ndim() == 2 || a.stride(2) == 1 || a.shape(2) == 1) &&
                      (a.stride(1) == channels || cols <= 1) && a.stride(0) >= cols * channels;
  if (!packed) throw trevok::ValueError("image pixels must be stored row by row (a C-ordered array)");
  // The Mat borrows the array's memory, so drawing on it changes the caller's image, and the array
  // must outlive the Mat.
  return cv::Mat(rows, cols, CV_8UC(channels), static_cast<uint8_t*>(a.data()),
                 static_cast<size_t>(a.stride(0)));
}

// A bare number sets the first channel and leaves the others 0. A sequence fills as many channels
// as it has values, so (255, 128) becomes 255, 128, 0, 0.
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

// The label as format(label, "") and the score: a float as it is, anything else as
// format(score * 100, ".0f") by the interpreter.
trevok::draw::ScoreLabel score_label_of(nb::handle label, nb::handle score) {
  trevok::draw::ScoreLabel s;
  s.label = formatted(label, "");
  PyObject* o = score.ptr();
  // Only an exact float takes the direct path. Other types, including float subclasses such as
  // NumPy's float64, are multiplied and formatted by Python so that their own rules apply; an int
  // score of 1 gives the text "100".
  if (PyFloat_CheckExact(o)) {
    s.score = PyFloat_AS_DOUBLE(o);
  } else {
    PyObject* scaled = PyNumber_Multiply(o, nb::int_(100).ptr());
    if (!scaled) throw nb::python_error();
    s.percent = formatted(nb::steal(scaled), ".0f");
  }
  return s;
}

// The records of a Python list of Detection dicts, field by field.
class PythonDetections final : public trevok::draw::DetectionSource {
 public:
  // preds_ owns a reference to the sequence, but color_map_ is only a borrowed handle, so the
  // caller's mapping must outlive this object.
  PythonDetections(nb::handle all_preds, nb::handle color_map)
      : preds_(sequence(all_preds)), color_map_(color_map) {}

  std::size_t size() const override { return static_cast<std::size_t>(seq_size(preds_)); }
  DetectionKind kind(std::size_t i) override { return detection_kind_of(item(at(i), keys().type)); }

  std::vector<cv::Point> points(std::size_t i, std::vector<cv::Point2d>* exact) override {
    std::vector<cv::Point> out;
    each_point(item(at(i), keys().points), PointForm::Unpacked, [&](nb::handle x, nb::handle y) {
      // The pixel position is taken first, so a coordinate that is out of range raises before the
      // exact list grows. When exact is given, it receives one unrounded pair for each point added
      // to out.
      out.emplace_back(pixel(x), pixel(y));
      if (exact) exact->emplace_back(real(x), real(y));
    });
    return out;
  }

  std::pair<cv::Point, cv::Point> box(std::size_t i) override {
    nb::object box = sequence(item(at(i), keys().box));
    // Checked before the items are read, because seq_item does no bounds check of its own.
    expect_length(seq_size(box), 4);
    return {cv::Point(pixel(seq_item(box, 0)), pixel(seq_item(box, 1))),
            cv::Point(pixel(seq_item(box, 2)), pixel(seq_item(box, 3)))};
  }

  cv::Point keypoint(std::size_t i) override {
    nb::handle det = at(i);
    return cv::Point(pixel(item(det, keys().x)), pixel(item(det, keys().y)));
  }

  std::optional<cv::Scalar> color(std::size_t i) override {
    // The fallback is a private object compared by identity, so a label absent from the map gives
    // nullopt, while a label mapped to None goes on to color_of and raises a TypeError.
    nb::object c = get_or(color_map_, item(at(i), keys().label), missing_);
    if (c.is(missing_)) return std::nullopt;
    return color_of(c);
  }

  trevok::draw::ScoreLabel score_label(std::size_t i) override {
    nb::handle det = at(i);
    return score_label_of(item(det, keys().label), item(det, keys().score));
  }

 private:
  // Returns a borrowed reference without a bounds check: i must be below size(), and preds_ keeps
  // the record alive.
  nb::handle at(std::size_t i) const { return seq_item(preds_, static_cast<Py_ssize_t>(i)); }

  nb::object preds_;
  nb::handle color_map_;
  // A fresh object() made for this instance, which no value in the colour map can be identical to.
  nb::object missing_ = nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
};

// The default style with any of draw_style()'s keys, DRAW_<layer> switches and
// COMPENSATED_MEAN overridden by `style` (None: the defaults).
trevok::draw::DrawStyle style_of(nb::handle style) {
  trevok::draw::DrawStyle s;
  if (style.is_none()) return s;
  nb::dict d = nb::cast<nb::dict>(style);
  // Each of these helpers writes its field only when the key is present, so a partial style
  // changes just what it names. Keys that are not listed below are ignored.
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
  PythonDetections source(all_preds, color_map);
  // All records are read into plain marks before the first pixel is drawn, so a malformed record
  // raises with the image still untouched.
  std::vector<trevok::draw::Mark> marks = trevok::draw::read_marks(source, s);
  // Declared last and so destroyed first: the lock is held again by the time source drops its
  // Python references.
  nb::gil_scoped_release release;
  trevok::draw::annotate_in_place(view, marks, s);
}

void draw_score_label(Image img, nb::handle label, nb::handle score, nb::handle x, nb::handle y,
                      nb::handle color, nb::handle style) {
  cv::Mat view = view_of(img);
  // Text, position, colour and style are all converted up front, since the drawing call below runs
  // without the interpreter lock.
  const std::string text = trevok::draw::score_label_text(score_label_of(label, score));
  const int px = pixel(x), py = pixel(y);
  const cv::Scalar c = color_of(color);
  const trevok::draw::DrawStyle s = style_of(style);
  nb::gil_scoped_release release;
  trevok::draw::draw_score_label(view, text, px, py, c, s);
}

// Built from a default DrawStyle, so the numbers Python reads are the ones used when no style is
// passed.
nb::dict draw_style() {
  const trevok::draw::DrawStyle s;
  nb::dict d;
  d["MASK_ALPHA"] = s.mask_alpha;
  d["BOX_THICKNESS"] = s.box_thickness;
  d["KP_RADIUS"] = s.kp_radius;
  d["POLY_THICKNESS"] = s.poly_thickness;
  d["FONT_SCALE"] = s.font_scale;
  d["LABEL_THICKNESS"] = s.label_thickness;
  d["MISSING_COLOR"] = nb::make_tuple(s.missing_color[0], s.missing_color[1], s.missing_color[2]);
  return d;
}

}  // namespace

TREVOK_BINDING(bind_draw_annotate) {
  // Without noconvert, nanobind could pass a converted copy of the array, and the drawing would
  // land on that copy instead of the caller's image.
  m.def("draw_annotate", &draw_annotate, nb::arg("output").noconvert(), nb::arg("all_preds"), nb::arg("color_map"),
        nb::arg("style") = nb::none());
  m.def("draw_score_label", &draw_score_label, nb::arg("img").noconvert(), nb::arg("label"), nb::arg("score"),
        nb::arg("x"), nb::arg("y"), nb::arg("color"), nb::arg("style") = nb::none());
  m.def("draw_style", &draw_style);
}
