#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "trevok/errors.h"
#include "trevok/formats/coco_reader.h"
#include "trevok/formats/cvat_reader.h"
#include "trevok/formats/detect_format.h"
#include "trevok/formats/repeated_names.h"

using namespace trevok::formats;

TEST(CvatPoints, Table) {
  const std::vector<std::pair<std::string, std::vector<std::pair<double, double>>>> rows = {
      {"1,2;;3,4", {{1, 2}, {3, 4}}},
      {"1,2,3;4,5", {{4, 5}}},
      {"1;2", {}},
      {"1,a;3,4", {{3, 4}}},
      {" \t", {}},
      {" 1 , 2 ;3,4;", {{1, 2}, {3, 4}}},
      {"1_0,2e1", {{10, 20}}},
  };
  for (const auto& [text, want] : rows) {
    const auto got = parse_cvat_points(text);
    ASSERT_EQ(got.size(), want.size()) << text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].x, want[i].first) << text;
      EXPECT_EQ(got[i].y, want[i].second) << text;
    }
  }
}

TEST(CocoText, EntriesLabelsAndSkips) {
  const std::string doc = R"({
    "categories": [{"id": 1, "name": "car"}, {"id": 2, "name": "face", "keypoints": ["nose"]}],
    "images": [{"id": 1, "file_name": "a.jpg", "width": 4, "height": 3, "tags": ["night"]},
               {"id": 1.0, "file_name": "dup.jpg"}],
    "annotations": [
      {"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4], "segmentation": [[0, 0, 1, 0, 1, 1]]},
      {"image_id": 1, "category_id": 2, "keypoints": [5, 6, 2, 7, 8, 0]},
      {"image_id": 1, "category_id": 1, "bbox": ["x", 1, 1, 1]},
      {"image_id": "1", "category_id": 1}
    ]})";
  CocoResult r = read_coco_text(doc, {});
  ASSERT_EQ(r.list.images.size(), 1u);
  const ImageEntry& im = r.list.images[0];
  EXPECT_EQ(im.id, "1");
  EXPECT_EQ(im.width, 4);
  ASSERT_EQ(im.bboxes.size(), 1u);
  EXPECT_EQ(im.bboxes[0].xbr, 4.0);
  EXPECT_EQ(im.bboxes[0].ybr, 6.0);
  ASSERT_EQ(im.polygons.size(), 1u);
  EXPECT_EQ(im.polygons[0].count, 3u);
  ASSERT_EQ(im.keypoints.size(), 1u);
  EXPECT_EQ(r.list.label_texts[im.keypoints[0].label], "nose");
  EXPECT_EQ(r.list.labels, (std::vector<std::string>{"car", "night", "nose"}));
  const SkipCounts want = {{"annotations with non-numeric values", 1},
                           {"annotations with unknown image_id", 1},
                           {"image entries with duplicate id (first kept)", 1}};
  EXPECT_EQ(r.skipped, want);
  EXPECT_THROW(read_coco_text("{\"images\": [", {}), JsonSyntaxError);
  EXPECT_THROW(read_coco_text("[]", {}), trevok::TypeError);
}

TEST(CocoText, EntriesTakenWhileReadingKeepTheirLabels) {
  // More annotations than one progress report covers, over two images.
  std::string doc = R"({"categories": [{"id": 1, "name": "car"}, {"id": 2, "name": "bus"}],
    "images": [{"id": 1, "file_name": "a.jpg"}, {"id": 2, "file_name": "b.jpg"}], "annotations": [)";
  const int n = 3000;
  for (int a = 0; a < n; ++a) {
    if (a) doc += ",";
    doc += R"({"image_id": )" + std::to_string(1 + a % 2) + R"(, "category_id": )" + (a == 10 ? "2" : "1") +
           R"(, "bbox": [0, 0, 1, 1]})";
  }
  doc += "]}";
  std::vector<std::size_t> boxes(2, 0);
  int calls = 0;
  CocoResult r = read_coco_text(doc, {}, [&](ImageList& list, const std::vector<std::size_t>& touched) {
    if (calls++ == 0) EXPECT_EQ(list.images.size(), 2u);
    for (std::size_t i : touched) boxes[i] += list.take_entries(i).bboxes.size();
  });
  EXPECT_GT(calls, 2);
  for (std::size_t i = 0; i < 2; ++i) boxes[i] += r.list.images[i].bboxes.size();
  EXPECT_EQ(boxes, (std::vector<std::size_t>{n / 2, n / 2}));
  EXPECT_EQ(r.list.labels, (std::vector<std::string>{"bus", "car"}));
}

TEST(DetectFormat, MissingPathIsAToldNotFound) {
  try {
    trevok::formats::detect_format("/no/such/dataset");
    FAIL() << "no error";
  } catch (const trevok::OSError& e) {
    EXPECT_EQ(e.errno_value, ENOENT);
    EXPECT_TRUE(e.whole_message);
    EXPECT_STREQ(e.what(), "Dataset path not found: /no/such/dataset");
  }
}

TEST(RepeatedNames, EachOnceInFirstOrder) {
  EXPECT_EQ(repeated_names({"a", "b", "a", "c", "b", "a"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(repeated_names({"a", "A", "b"}).empty());
}
