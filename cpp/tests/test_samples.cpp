#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "trevok/errors.h"
#include "trevok/formats/dataset_files.h"
#include "trevok/image/preprocess.h"
#include "trevok/samples/augment.h"
#include "trevok/samples/rasterise.h"
#include "trevok/samples/read_image.h"

using namespace trevok::samples;
namespace fs = std::filesystem;

namespace {

struct Masks {
  Masks(int c, int s) : bytes(size_t(c) * s * s, 0), stack{bytes.data(), c, s} {}
  std::vector<uint8_t> bytes;
  MaskStack stack;
};

fs::path temp_dir() {
  fs::path dir = fs::temp_directory_path() / ("trevok_samples_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

}  // namespace

// Keypoints scale in float64 and round half to even; a centre outside the frame is skipped.
TEST(Rasterise, DiskCentresRoundHalfToEvenAndSkipOutside) {
  EXPECT_EQ(disk_centre(1023, 512, 1024), 512);  // 511.5
  EXPECT_EQ(disk_centre(1021, 512, 1024), 510);  // 510.5
  EXPECT_EQ(disk_centre(-1, 512, 1024), 0);      // -0.5
  Masks m(1, 512);
  rasterise_disks(m.stack, {{0, 1023, 100}}, 1024, 1024, 3);
  EXPECT_EQ(cv::countNonZero(m.stack.plane(0)), 0);
  rasterise_disks(m.stack, {{0, -1, 100}}, 1024, 1024, 0);
  EXPECT_EQ(m.stack.plane(0).at<uint8_t>(50, 0), 1);
  EXPECT_EQ(cv::countNonZero(m.stack.plane(0)), 1);
}

// Vertices scale in float32 and truncate toward zero.
TEST(Rasterise, VertexCoordinatesTruncateTowardZero) {
  EXPECT_EQ(vertex_coord(1023, 512, 1024), 511);
  EXPECT_EQ(vertex_coord(-3, 512, 1024), -1);
  EXPECT_EQ(vertex_coord(-1, 512, 1024), 0);
  EXPECT_EQ(vertex_coord(511.9, 512, 512), 511);
  EXPECT_EQ(vertex_coord(std::nan(""), 512, 512), INT32_MIN);
  EXPECT_EQ(vertex_coord(1e30, 512, 512), INT32_MIN);
}

TEST(Rasterise, RefusesBadChannelsAndSizes) {
  Masks m(2, 8);
  EXPECT_THROW(rasterise_disks(m.stack, {{2, 1, 1}}, 8, 8, 1), trevok::ValueError);
  EXPECT_THROW(rasterise_polygons(m.stack, {{-1, {{0, 0}, {1, 1}, {0, 1}}}}, 8, 8), trevok::ValueError);
  EXPECT_THROW(rasterise_polylines(m.stack, {}, 0, 8, 1), trevok::ValueError);
}

// Channels are independent; overlapping polygons of one class merge.
TEST(Rasterise, ChannelsAreIndependent) {
  Masks m(2, 16);
  const std::vector<cv::Point2d> a{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const std::vector<cv::Point2d> b{{5, 5}, {15, 5}, {15, 15}, {5, 15}};
  rasterise_polygons(m.stack, {{0, a}, {0, b}, {1, b}}, 16, 16);
  EXPECT_EQ(m.stack.plane(0).at<uint8_t>(7, 7), 1);
  EXPECT_EQ(m.stack.plane(1).at<uint8_t>(7, 7), 1);
  EXPECT_EQ(m.stack.plane(1).at<uint8_t>(2, 2), 0);
  EXPECT_EQ(cv::countNonZero(m.stack.plane(0)), 11 * 11 * 2 - 6 * 6);
}

// Only shapes reaching more than a frame above the frame are cut before drawing: all others
// keep every pixel OpenCV draws from them; a cut one differs at most along its edges.
TEST(Rasterise, ShapesFarAboveTheFrameAreCutOthersDrawnAsTheyAre) {
  const int S = 64;
  using Poly = std::vector<cv::Point2d>;
  struct Row {
    const char* name;
    Poly points;
    bool cut;
  };
  const std::vector<Row> rows = {
      {"inside", {{3, 4}, {60, 9}, {41, 57}, {7, 33}}, false},
      {"crossing edges", {{-20, 10}, {80, -7}, {70, 90}, {30, 20}, {-5, 70}}, false},
      {"up to a frame above", {{20, -64}, {45, 33}, {5, 60}}, false},
      {"far left, right and below", {{-5000, 30}, {9000, 10}, {50, 9e5}, {20, 40}}, false},
      {"beyond int32 sideways", {{1e12, 1}, {5, 5}, {40, 50}}, false},
      {"far above", {{20, -7000}, {45, 33}, {5, 60}}, true},
      {"far above and right", {{9000, -8000}, {63, 63}, {0, 40}, {30, 10}}, true},
      {"steep through the frame", {{31, -9000}, {33, 9000}, {40, 9000}, {35, -9000}}, true},
      {"concave around the frame", {{-3000, -3000}, {3000, -3000}, {3000, 3000}, {40, 40}, {20, 50}, {-3000, 3000}},
       true},
  };
  const cv::Mat ring = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
  for (const Row& row : rows) {
    std::vector<cv::Point> ints;
    for (const cv::Point2d& p : row.points) ints.emplace_back(vertex_coord(p.x, S, S), vertex_coord(p.y, S, S));
    for (int thickness : {1, 3, 9}) {
      const bool polygon = thickness == 1;  // thin lines are never cut: a polygon row, then two line rows
      cv::Mat want = cv::Mat::zeros(S, S, CV_8UC1);
      Masks got(1, S);
      if (polygon) {
        cv::fillPoly(want, std::vector<std::vector<cv::Point>>{ints}, cv::Scalar(1));
        rasterise_polygons(got.stack, {{0, row.points}}, S, S);
      } else {
        cv::polylines(want, std::vector<std::vector<cv::Point>>{ints}, false, cv::Scalar(1), thickness, cv::LINE_8);
        rasterise_polylines(got.stack, {{0, row.points}}, S, S, thickness);
      }
      const cv::Mat diff = want != got.stack.plane(0);
      ASSERT_GT(cv::countNonZero(want), 0) << row.name;
      if (!row.cut) {
        EXPECT_EQ(cv::countNonZero(diff), 0) << row.name << ", thickness " << thickness;
        continue;
      }
      // Along the edges only: every differing pixel is within one pixel of both a set and a clear pixel.
      cv::Mat grown, shrunk;
      cv::dilate(want != 0, grown, ring);
      cv::erode(want != 0, shrunk, ring, {-1, -1}, 1, cv::BORDER_REPLICATE);
      EXPECT_EQ(cv::countNonZero(diff & ~(grown & ~shrunk)), 0) << row.name << ", thickness " << thickness;
      EXPECT_LE(cv::countNonZero(diff), 2 * S) << row.name << ", thickness " << thickness;
    }
  }
}

// A vertex beyond the int32 range comes to INT32_MIN: the shape is cut, not walked row by
// row from 2^31 rows above (seconds per call), and still reaches the frame's edges.
TEST(Rasterise, VerticesBeyondInt32AreCut) {
  Masks polygon(1, 512), line(1, 512);
  const std::vector<cv::Point2d> far{{1e12, 1}, {5, 5}, {1, -1e12}};
  rasterise_polygons(polygon.stack, {{0, far}}, 512, 512);
  rasterise_polylines(line.stack, {{0, far}}, 512, 512, 4);
  for (const Masks* m : {&polygon, &line}) {
    const cv::Mat plane = m->stack.plane(0);
    EXPECT_EQ(plane.at<uint8_t>(5, 5), 1);
    EXPECT_GT(cv::countNonZero(plane.row(0)), 0);
    EXPECT_GT(cv::countNonZero(plane.col(0)), 0);
  }
  Masks above(1, 64);
  rasterise_polygons(above.stack, {{0, {{1, -1e12}, {60, -1e12}, {30, -1e9}}}}, 64, 64);
  rasterise_polylines(above.stack, {{0, {{1, -1e12}, {60, -1e9}}}}, 64, 64, 5);
  EXPECT_EQ(cv::countNonZero(above.stack.plane(0)), 0);
}

TEST(Augment, ScaleSidesAndOffsets) {
  EXPECT_EQ(scaled_side(640, 0.8), 512);
  EXPECT_EQ(centre_offset(640, 512), 64);
  EXPECT_EQ(scaled_side(640, 1.1), 704);
  EXPECT_EQ(centre_offset(704, 640), 32);
  EXPECT_EQ(scaled_side(512, 0.8), 409);
  EXPECT_EQ(centre_offset(512, 409), 51);
  EXPECT_EQ(centre_offset(641, 640), 0);
  EXPECT_THROW(scaled_side(8, 0.0), trevok::ValueError);
}

// Zoom out: 51 black lines at the top and left, 52 at the bottom and right.
TEST(Augment, PadFallsOddLineAtBottomRight) {
  const int S = 512;
  cv::Mat img(S, S, CV_8UC3, cv::Scalar(200, 200, 200));
  std::vector<uint8_t> mask(size_t(S) * S, 1), out_mask(mask.size());
  AugmentPlan plan;
  plan.scale = true, plan.factor = 0.8;
  cv::Mat out;
  augment(img, mask.data(), 1, S, plan, out, out_mask.data());
  cv::Mat m(S, S, CV_8UC1, out_mask.data());
  EXPECT_EQ(out.at<cv::Vec3b>(50, 50)[0], 0);
  EXPECT_EQ(out.at<cv::Vec3b>(51, 51)[0], 200);
  EXPECT_EQ(out.at<cv::Vec3b>(459, 459)[0], 200);
  EXPECT_EQ(out.at<cv::Vec3b>(460, 460)[0], 0);
  EXPECT_EQ(m.at<uint8_t>(51, 51), 1);
  EXPECT_EQ(m.at<uint8_t>(460, 51), 0);
  EXPECT_EQ(cv::countNonZero(m), 409 * 409);
}

// The jitter clips instead of wrapping and drops the fraction.
TEST(Augment, JitterClipsAndTruncates) {
  cv::Mat img(2, 2, CV_8UC3, cv::Scalar(100, 250, 10));
  std::vector<uint8_t> mask(4, 1), out_mask(4);
  AugmentPlan plan;
  plan.jitter = true;
  plan.gains[0] = 1.2999f, plan.gains[1] = 1.2999f, plan.gains[2] = 0.7f;
  cv::Mat out;
  augment(img, mask.data(), 1, 2, plan, out, out_mask.data());
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(129, 255, 7));
  EXPECT_EQ(out_mask, mask);
}

TEST(Augment, FlipMirrorsImageAndMasks) {
  const int S = 4;
  cv::Mat img(S, S, CV_8UC3, cv::Scalar(0, 0, 0));
  img.at<cv::Vec3b>(1, 0) = cv::Vec3b(9, 9, 9);
  std::vector<uint8_t> mask(2 * S * S, 0), out_mask(mask.size());
  mask[S * S + 1 * S + 0] = 1;
  AugmentPlan plan;
  plan.flip = true;
  cv::Mat out;
  augment(img, mask.data(), 2, S, plan, out, out_mask.data());
  EXPECT_EQ(out.at<cv::Vec3b>(1, 3)[0], 9);
  EXPECT_EQ(out_mask[S * S + 1 * S + 3], 1);
  EXPECT_EQ(std::count(out_mask.begin(), out_mask.end(), 1), 1);
}

TEST(Augment, RotationKeepsMasksBinary) {
  const int S = 33;
  cv::Mat img(S, S, CV_8UC3, cv::Scalar(1, 2, 3));
  std::vector<uint8_t> mask(size_t(S) * S, 1), out_mask(mask.size());
  AugmentPlan plan;
  plan.rotate = true, plan.angle = 12.5;
  cv::Mat out;
  augment(img, mask.data(), 1, S, plan, out, out_mask.data());
  for (uint8_t v : out_mask) ASSERT_LE(v, 1);
  EXPECT_EQ(out_mask[0], 0);                           // an uncovered corner is background
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));  // mirrored border, same colour
}

TEST(Augment, RefusesWrongShapes) {
  cv::Mat img(4, 5, CV_8UC3);
  std::vector<uint8_t> mask(20), out_mask(20);
  cv::Mat out;
  EXPECT_THROW(augment(img, mask.data(), 1, 4, AugmentPlan{}, out, out_mask.data()), trevok::ValueError);
  cv::Mat sq(4, 4, CV_8UC3);
  EXPECT_THROW(augment(sq, mask.data(), 0, 4, AugmentPlan{}, out, out_mask.data()), trevok::ValueError);
}

// The table route equals the direct float32 formula for every 8-bit value.
TEST(Preprocess, NormaliseMatchesFloat32Formula) {
  cv::Mat rgb(1, 256, CV_8UC3);
  for (int v = 0; v < 256; ++v) rgb.at<cv::Vec3b>(0, v) = cv::Vec3b(v, 255 - v, v);
  std::vector<float> out(3 * 256);
  trevok::image::normalise_chw(rgb, out.data());
  for (int v = 0; v < 256; ++v) {
    const cv::Vec3b px = rgb.at<cv::Vec3b>(0, v);
    for (int c = 0; c < 3; ++c) {
      const float want = (static_cast<float>(px[c]) / 255.0f - trevok::image::kPixelMean[c]) / trevok::image::kPixelStd[c];
      ASSERT_EQ(out[c * 256 + v], want);
    }
  }
}

TEST(Preprocess, ResizesToSquareAndSwapsChannels) {
  cv::Mat bgr(20, 40, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::Mat rgb = trevok::image::resize_rgb(bgr, 16);
  EXPECT_EQ(rgb.size(), cv::Size(16, 16));
  EXPECT_EQ(rgb.at<cv::Vec3b>(3, 3), cv::Vec3b(30, 20, 10));
  EXPECT_THROW(trevok::image::resize_rgb(cv::Mat(4, 4, CV_8UC1), 8), trevok::ValueError);
  EXPECT_THROW(trevok::image::resize_rgb(cv::Mat(4, 4, CV_64FC3), 8), trevok::TypeError);
}

// The byte route: missing, empty and folder paths give no image; grey files come back in colour.
TEST(ReadImage, MissingEmptyFolderAndGrey) {
  const fs::path dir = temp_dir();
  EXPECT_TRUE(read_image((dir / "missing.png").string()).empty());
  { std::ofstream((dir / "empty.png").string()); }
  EXPECT_TRUE(read_image((dir / "empty.png").string()).empty());
  EXPECT_TRUE(read_image(dir.string()).empty());
  cv::Mat grey(6, 9, CV_8UC1, cv::Scalar(77));
  cv::imwrite((dir / "grey.png").string(), grey);
  const cv::Mat img = read_image((dir / "grey.png").string());
  ASSERT_EQ(img.type(), CV_8UC3);
  EXPECT_EQ(img.at<cv::Vec3b>(2, 2), cv::Vec3b(77, 77, 77));
  // A name that is not valid UTF-8 (Latin-1 "\xe9.png").
  const std::string latin = dir.string() + "/\xe9.png";
  fs::copy_file(dir / "grey.png", fs::path(latin));
  EXPECT_EQ(read_image(latin).at<cv::Vec3b>(2, 2), cv::Vec3b(77, 77, 77));
  fs::remove_all(dir);
}

// A real small JPEG whose frame header claims more pixels than the limit (65500 x 65500
// is beyond OpenCV's own limit too; 12000 x 12000 is not, and would be allocated) gives
// no image, and nothing is decoded.
TEST(ReadImage, HeadersClaimingHugeSizesAreNoImage) {
  const fs::path dir = temp_dir();
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(16, 16, CV_8UC3, cv::Scalar(9, 99, 199)), jpeg));
  std::size_t sof = 2;
  while (!(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) ++sof;
  for (const int side : {65500, 12000}) {
    std::vector<uchar> claim = jpeg;
    claim[sof + 5] = claim[sof + 7] = uchar(side >> 8);
    claim[sof + 6] = claim[sof + 8] = uchar(side & 0xFF);
    const std::string path = (dir / ("huge" + std::to_string(side) + ".jpg")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(claim.data()), claim.size());
    EXPECT_TRUE(read_image(path).empty()) << side;
  }
  fs::remove_all(dir);
}

// A FIFO named like an image would stall the reader and a link to /dev/zero would
// fill memory: neither is an image, and neither can be opened as a file to read.
TEST(ReadImage, SpecialFilesAreNoImage) {
  const fs::path dir = temp_dir();
  const std::string fifo = (dir / "a.png").string(), zero = (dir / "b.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& path : {fifo, zero}) {
    EXPECT_TRUE(read_image(path).empty()) << path;
    try {
      ::close(trevok::formats::open_regular_file(path));
      ADD_FAILURE() << path << " was opened";
    } catch (const trevok::OSError& e) {
      EXPECT_EQ(e.errno_value, EINVAL);
    }
  }
  cv::imwrite((dir / "c.png").string(), cv::Mat(3, 3, CV_8UC3, cv::Scalar(1, 2, 3)));
  const int fd = trevok::formats::open_regular_file((dir / "c.png").string());
  EXPECT_GE(fd, 0);
  ::close(fd);
  fs::remove_all(dir);
}
