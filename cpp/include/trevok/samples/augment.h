// Joint augmentation of a training image and its class masks, after the caller has
// drawn every random value. Steps, each on the result of the one before:
//   jitter  img = uint8(clip(float32(img) * gain[c], 0, 255)), fraction dropped
//   flip    both mirrored along the column axis
//   rotate  getRotationMatrix2D((S/2, S/2), angle, 1); the image warped bilinearly
//           with the border mirrored (REFLECT_101), each mask plane by nearest
//           neighbour with 0 outside
//   scale   side trunc(S * factor): image bilinear, masks nearest; a larger result
//           is cropped to its centre S x S, a smaller one padded with 0 around it
//           (the odd line falls at the bottom and right)
// The inputs are read only; the outputs are new S x S x 3 and C x S x S buffers.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

namespace trevok::samples {

struct AugmentPlan {
  bool jitter = false;
  float gains[3] = {1.0f, 1.0f, 1.0f};  // R, G, B
  bool flip = false;
  bool rotate = false;
  double angle = 0.0;  // degrees, counter-clockwise on screen
  bool scale = false;
  double factor = 1.0;
};

// trunc(S * factor) in float64; the offset of the centred window: floor(|a - b| / 2).
int scaled_side(int S, double factor);
int centre_offset(int larger, int smaller);

// `img` S x S x 3 (8-bit), `mask` C planes of S x S bytes; writes `out_img` (S x S x 3)
// and `out_mask` (C x S x S). ValueError for other shapes, C < 1 or a scaled side < 1.
void augment(const cv::Mat& img, const uint8_t* mask, int C, int S, const AugmentPlan& plan, cv::Mat& out_img,
             uint8_t* out_mask);

}  // namespace trevok::samples
