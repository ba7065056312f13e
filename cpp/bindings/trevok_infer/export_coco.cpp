// Polygon areas for the COCO record.
#include "common/registry.h"
#include "trevok/formats/coco_area.h"
#include "trevok_infer/detection_fields.h"

namespace nb = nanobind;
using namespace trevok::bind;

namespace {

// Points are read by index, so extra values after x and y are ignored. Coordinates are narrowed to
// 32-bit floats before the area is taken: 16777217 becomes 16777216.
double coco_ring_area(nb::handle points) {
  std::vector<cv::Point2f> ring;
  each_point(points, PointForm::Indexed, [&](nb::handle x, nb::handle y) {
    ring.emplace_back(static_cast<float>(real(x)), static_cast<float>(real(y)));
  });
  nb::gil_scoped_release release;
  return trevok::formats::coco_ring_area(ring);
}

}  // namespace

TREVOK_BINDING(bind_export_coco) { m.def("coco_measure_area", &coco_ring_area, nb::arg("points")); }
