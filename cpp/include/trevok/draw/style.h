// Fixed look of drawn detections: blend weight, thicknesses, radii, text scale and
// the colour of a label the colour map lacks. The Python drawing module takes its
// constants from here (draw_style in the binding).
#pragma once

#include <array>

namespace trevok::draw {

struct DrawStyle {
  double mask_alpha = 0.4;  // weight of the polygon-fill overlay; the image keeps 1 - alpha
  int box_thickness = 2;
  int kp_radius = 5;  // filled disc; the black ring has radius kp_radius + 1
  int poly_thickness = 2;
  double font_scale = 0.5;
  int label_thickness = 1;
  std::array<int, 3> missing_color{200, 200, 200};  // (blue, green, red)
  // Layers that can be switched off; polygon labels are always drawn.
  bool draw_masks = true;  // polygon fills and outlines
  bool draw_boxes = true;
  bool draw_polylines = true;
  bool draw_keypoints = true;
  bool draw_tags = true;
  // Polygon label anchors: the vertex mean from a plain running sum (inference), or
  // from Neumaier's compensated sum (evaluation, the sum Python 3.12 gives).
  bool compensated_mean = false;
};

}  // namespace trevok::draw
