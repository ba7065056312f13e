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
};

}  // namespace trevok::draw
