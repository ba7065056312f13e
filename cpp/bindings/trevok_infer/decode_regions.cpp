// Polygon and keypoint decoders, and the class-mask helpers the Python side uses.
#include <nanobind/nanobind.h>

#include "common/registry.h"
#include "decode_common.h"
#include "trevok/decode/decode_errors.h"
#include "trevok/decode/keypoints.h"
#include "trevok/decode/polygons.h"
#include "trevok/decode/threshold.h"

namespace nb = nanobind;
using namespace trevok::bind::decode_glue;
namespace dec = trevok::decode;

namespace {

// The decoding fills a vector of plain core values without the interpreter lock; the dicts are
// built afterwards, when the lock is held again. No polygon found gives an empty list.
nb::list decode_polygons(const Array& probs, const nb::list& classes, int64_t orig_h, int64_t orig_w,
                         double thresh, double min_area, double eps_ratio) {
  const int64_t n = static_cast<int64_t>(nb::len(classes));
  std::vector<dec::PolygonFound> found;
  with_map(probs, [&](auto map) {
    nb::gil_scoped_release released;
    found = dec::decode_polygons(map, n, orig_h, orig_w, thresh, min_area, eps_ratio);
    return 0;
  });
  nb::list out;
  for (const auto& f : found) {
    nb::dict d = shape_record("polygon", f.points, f.score, classes[static_cast<size_t>(f.class_index)]);
    // The two _diag_ entries are added after the usual fields, so type, points, score and label
    // keep their places at the front of the dict.
    d["_diag_area_pct"] = f.area_pct;
    d["_diag_n_vertices"] = static_cast<int64_t>(f.points.size());
    out.append(d);
  }
  return out;
}

nb::list decode_keypoints(const Array& probs, const nb::list& classes, double scale_x, double scale_y,
                          double thresh, double nms_min_dist) {
  const int64_t n = static_cast<int64_t>(nb::len(classes));
  std::vector<dec::KeypointFound> found;
  with_map(probs, [&](auto map) {
    nb::gil_scoped_release released;
    found = dec::decode_keypoints(map, n, scale_x, scale_y, thresh, nms_min_dist);
    return 0;
  });
  nb::list out;
  for (const auto& f : found) {
    // A keypoint has x and y in place of a points list, so the record is built here rather than by
    // shape_record. Dicts keep insertion order, which makes the order of these lines the order
    // Python sees.
    nb::dict d;
    d["type"] = "keypoint";
    d["x"] = f.x;
    d["y"] = f.y;
    d["score"] = f.score;
    d["label"] = classes[static_cast<size_t>(f.class_index)];
    out.append(d);
  }
  return out;
}

bool decode_any_above(const Array& probs, int64_t n_classes, double thresh) {
  // The lambda's bool passes straight through with_map as the result. The map is checked against
  // n_classes first, while the lock is still held.
  return with_map(probs, [&](auto map) {
    dec::check_map(map, n_classes);
    nb::gil_scoped_release released;
    return dec::any_above(map, n_classes, thresh);
  });
}

// 255 where channel c is above thresh, or None when no pixel is.
nb::object decode_class_mask(const Array& probs, int64_t c, double thresh) {
  // Filled by threshold_channel through its last argument, while the return value tells whether
  // any pixel passed.
  cv::Mat mask;
  const bool any = with_map(probs, [&](auto map) {
    dec::check_map(map, 0);
    // A negative c is turned into map.classes, which lies just past the valid range, so -1 does
    // not select the last channel.
    dec::py_index(c < 0 ? map.classes : c, map.classes, 0);
    nb::gil_scoped_release released;
    return dec::threshold_channel(map, c, thresh, 255, mask);
  });
  // None lets the caller skip an empty class without scanning a mask, and no array is built for
  // it.
  if (!any) return nb::none();
  return mat_to_numpy(std::move(mask));
}

}  // namespace

TREVOK_BINDING(bind_decode_regions) {
  m.def("decode_polygons", &decode_polygons, nb::arg("probs"), nb::arg("classes"), nb::arg("orig_h"),
        nb::arg("orig_w"), nb::arg("thresh"), nb::arg("min_area"), nb::arg("eps_ratio"));
  m.def("decode_keypoints", &decode_keypoints, nb::arg("probs"), nb::arg("classes"), nb::arg("scale_x"),
        nb::arg("scale_y"), nb::arg("thresh"), nb::arg("nms_min_dist"));
  m.def("decode_any_above", &decode_any_above, nb::arg("probs"), nb::arg("n_classes"), nb::arg("thresh"));
  m.def("decode_class_mask", &decode_class_mask, nb::arg("probs"), nb::arg("c"), nb::arg("thresh"));
}
