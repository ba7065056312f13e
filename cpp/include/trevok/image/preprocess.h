// The network input of every HRNet and tag head, shared by training and prediction so
// both see the same pixels: resize to S x S with pixel-area averaging, BGR to RGB, then
// per channel (v / 255 - mean) / std in float32, written channel-major (3, S, S).
// The arithmetic is NumPy's: float32 division by 255, subtraction, division, each
// rounded once, so the values equal `(rgb.astype(float32) / 255.0 - mean) / std`.
#pragma once

#include <opencv2/core.hpp>

namespace trevok::image {

// The ImageNet statistics in R, G, B order, as float32.
extern const float kPixelMean[3];
extern const float kPixelStd[3];

// `bgr` (rows x cols, 3 channels, 8U/16U/32F: the depths a colour conversion takes) shrunk or enlarged to exactly
// size x size with INTER_AREA (aspect ratio not kept), channels turned to R, G, B.
// Refuses other channel counts (ValueError), other depths (TypeError), size < 1.
cv::Mat resize_rgb(const cv::Mat& bgr, int size);

// `rgb` (rows x cols x 3, any depth resize_rgb accepts) normalised into `out`, which
// holds 3 x rows x cols float32 values, channel-major.
void normalise_chw(const cv::Mat& rgb, float* out);

// resize_rgb then normalise_chw: `out` holds 3 x size x size floats.
void preprocess(const cv::Mat& bgr, int size, float* out);

}  // namespace trevok::image
