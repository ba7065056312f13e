// Inputs built to hurt the readers and decoders: dangling views, key and
// attribute floods, colliding ids, special files and unbounded parameters.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <string>
#include <vector>

#include "trevok/decode/stitching.h"
#include "trevok/errors.h"
#include "trevok/formats/coco_reader.h"
#include "trevok/formats/dataset_files.h"
#include "trevok/formats/detect_format.h"
#include "trevok/formats/file_tree.h"
#include "trevok/formats/labelme_reader.h"
#include "trevok/formats/voc_reader.h"
#include "trevok/formats/xml_strict.h"
#include "trevok/formats/yolo_reader.h"
#include "trevok/text/json_pyvalue.h"
#include "trevok/text/pyvalue.h"

using namespace trevok;
using namespace trevok::formats;

namespace {

// A fresh folder under the system's temporary folder, removed at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/trevok-test-XXXXXX";
    path = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    EXPECT_FALSE(path.empty());
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string file(const std::string& name, const std::string& bytes) const {
    const std::string p = path + "/" + name;
    write_file(p, bytes);
    return p;
  }
};

}  // namespace

// Every line of a list file names an image, the first and a lone one too.
TEST(YoloListFile, EveryLineIsKept) {
  TempDir dir;
  const std::vector<std::string> exts = {".jpg"};
  const auto one = yolo_source_images(dir.file("one.txt", "images/a.jpg\n"), dir.path, exts);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<std::string>{dir.path + "/images/a.jpg"}));
  std::string six;
  for (char c = 'a'; c < 'g'; ++c) six += std::string("  images/") + c + ".jpg  \n\n";
  const auto all = yolo_source_images(dir.file("six.txt", six), dir.path, exts);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 6u);
  EXPECT_EQ(all->front(), dir.path + "/images/a.jpg");
  EXPECT_EQ(all->back(), dir.path + "/images/f.jpg");
}

// A repeated key keeps its first place and takes its last value, in small objects
// and in one of 400,000 fields (which once took minutes).
TEST(JsonItems, RepeatedKeysFirstPlaceLastValue) {
  simdjson::dom::parser parser;
  auto keys_of = [](const simdjson::dom::element& obj) {
    std::string out;
    for (const auto& [k, v] : text::json_items(obj)) out += std::string(k) + "=" + text::json_str(v) + " ";
    return out;
  };
  EXPECT_EQ(keys_of(parser.parse(std::string(R"({"b": 1, "a": 2, "b": 3, "c": 4, "a": 5})")).value()),
            "b=3 a=5 c=4 ");
  EXPECT_EQ(keys_of(parser.parse(std::string("{}")).value()), "");

  const int n = 400000;
  std::string doc = "{";
  for (int i = 0; i < n; ++i) doc += "\"k" + std::to_string(i % (n / 2)) + "\": " + std::to_string(i) + ",";
  doc += "\"k0\": -1}";
  const auto items = text::json_items(parser.parse(doc).value());
  ASSERT_EQ(items.size(), static_cast<std::size_t>(n / 2));
  for (int i = 0; i < n / 2; ++i) {
    ASSERT_EQ(items[i].first, "k" + std::to_string(i));
    ASSERT_EQ(int64_t(items[i].second), i == 0 ? -1 : i + n / 2);
  }
}

// Repeated attributes are found among a few and among 200,000 (which once took minutes).
TEST(XmlStrict, RepeatedAttributesAmongMany) {
  auto problem = [](const std::string& xml) {
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_fragment,
                                        pugi::encoding_auto);
    EXPECT_TRUE(parsed);
    return xml_strict_problem(xml, doc, parsed.encoding);
  };
  EXPECT_EQ(problem(R"(<annotation a="1" b="2"><c d="1" d="2"/></annotation>)"), "duplicate attribute");
  EXPECT_EQ(problem(R"(<annotation a="1" b="2"><c d="1" e="2"/></annotation>)"), "");
  std::string many = "<annotation";
  for (int i = 0; i < 200000; ++i) many += " a" + std::to_string(i) + "=\"\"";
  EXPECT_EQ(problem(many + "><filename>x.jpg</filename></annotation>"), "");
  EXPECT_EQ(problem(many + " a17=\"\"><filename>x.jpg</filename></annotation>"), "duplicate attribute");
}

// Integer ids that are all multiples of the table's bucket count spread over the
// buckets (they all landed in one when an integer hashed to itself).
TEST(IntegerKeys, MultiplesOfTheBucketCountSpread) {
  auto worst_bucket = [](auto& table, auto key_of) {
    table.reserve(40000);
    const auto buckets = static_cast<std::int64_t>(table.bucket_count());
    for (std::int64_t i = 1; i <= 20000; ++i) table.emplace(key_of(i * buckets), 0);
    EXPECT_EQ(table.size(), 20000u);
    std::size_t worst = 0;
    for (std::size_t b = 0; b < table.bucket_count(); ++b) worst = std::max(worst, table.bucket_size(b));
    return worst;
  };
  std::unordered_map<text::PyKey, int, text::PyKeyHash> ids;
  EXPECT_LE(worst_bucket(ids, [](std::int64_t v) { return text::PyKey::integer(v); }), 16u);
  std::unordered_map<text::PyKey, int, text::PyKeyHash> float_ids;
  EXPECT_LE(worst_bucket(float_ids, [](std::int64_t v) { return text::PyKey::real(v + 0.5); }), 16u);
  std::unordered_map<std::int64_t, int, text::IntKeyHash> class_ids;
  EXPECT_LE(worst_bucket(class_ids, [](std::int64_t v) { return v; }), 16u);
}

// Dataset files are read only when regular: a FIFO named a.json fails at once
// instead of waiting for a writer, a link to /dev/zero fails instead of filling
// memory; a regular file is read up to its size.
TEST(SpecialFiles, OnlyRegularFilesAreRead) {
  TempDir dir;
  const std::string fifo = dir.path + "/a.json", zero = dir.path + "/b.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& path : {fifo, zero}) {
    try {
      read_file(path);
      ADD_FAILURE() << path << " was read";
    } catch (const OSError& e) {
      EXPECT_EQ(e.errno_value, EINVAL);
      EXPECT_STREQ(e.what(), "not a regular file");
      EXPECT_EQ(e.filename, path);
    }
    EXPECT_THROW(read_file_prefix(path, 1 << 16), OSError);
  }
  trevok::formats::SkipCounts skipped;
  EXPECT_THROW(labelme_read_files({fifo}, skipped), OSError);
  EXPECT_THROW(detect_format(dir.path), OSError);
  const std::string json = dir.file("c.json", "{\"shapes\": []}");
  EXPECT_EQ(read_file(json), "{\"shapes\": []}");
  EXPECT_EQ(read_file_prefix(json, 3), "{\"s");
}

// Any finite gap and turn keep the stitcher's work near linear: 20,000 ends all
// within reach of one another, every bridge passing the turn test (once hundreds
// of millions of candidates). Every chain still comes back once, whole.
TEST(Stitching, HugeGapOverDenseEndsStaysBounded) {
  cv::RNG rng(3);
  std::vector<decode::Chain> chains;
  for (int i = 0; i < 10000; ++i) {
    const cv::Point p(rng.uniform(0, 256), rng.uniform(0, 256));
    chains.push_back(decode::Chain{p, p + cv::Point(rng.uniform(-2, 3), rng.uniform(-2, 3))});
  }
  for (const double gap : {1e6, 1e300, 100.0}) {
    const auto paths = decode::stitch_chains(chains, gap, 180.0, 5);
    std::size_t pixels = 0;
    for (const auto& p : paths) pixels += p.size();
    EXPECT_EQ(pixels, 2 * chains.size()) << gap;
    EXPECT_LT(paths.size(), chains.size()) << gap;
  }
  // Meaningless settings are refused or switch stitching off, as before.
  EXPECT_THROW(decode::stitch_chains(chains, std::nan(""), 35.0, 5), ValueError);
  EXPECT_THROW(decode::stitch_chains(chains, 16.0, INFINITY, 5), ValueError);
  EXPECT_EQ(decode::stitch_chains(chains, -1.0, 35.0, 5).size(), chains.size());
}

// A large category is read once, not once per annotation of it: 200,000 keypoint
// names and 200,000 other keys under 40,000 annotations (once minutes).
TEST(CocoText, LargeCategoryReadOnce) {
  std::string names, keys;
  for (int i = 0; i < 200000; ++i) {
    names += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
    keys += ",\"k" + std::to_string(i) + "\": 0";
  }
  std::string doc = R"({"images": [{"id": 1, "file_name": "a.jpg", "width": 9, "height": 9}],
      "categories": [{"id": 1, "name": "face")" + keys + ", \"keypoints\": [" + names + "]}, " +
      R"({"id": 2, "name": "bad", "keypoints": 5}], "annotations": [)";
  for (int i = 0; i < 40000; ++i) doc += "{\"image_id\": 1, \"category_id\": 1, \"keypoints\": [1, 2, 2, 3, 4, 1]},";
  doc += R"({"image_id": 1, "category_id": 2, "keypoints": [1, 2, 2]},)";
  doc += R"({"image_id": 1, "category_id": 2, "keypoints": [1, 2, 2]}]})";
  CocoResult r = read_coco_text(doc, {});
  ASSERT_EQ(r.list.images.size(), 1u);
  ASSERT_EQ(r.list.images[0].keypoints.size(), 80000u);
  EXPECT_EQ(r.list.label_texts[r.list.images[0].keypoints[1].label], "n1");
  EXPECT_EQ(r.skipped, (SkipCounts{{"annotations with non-numeric values", 2}}));
}

// In a document that names a namespace, an element's namespace is settled without
// walking up to a root of 100,000 attributes for each of 50,000 objects (once minutes).
TEST(VocReader, NamespaceTestsDoNotWalkUpTheTree) {
  TempDir dir;
  std::string xml = "<annotation";
  for (int i = 0; i < 100000; ++i) xml += " a" + std::to_string(i) + "=\"\"";
  xml += "><!-- no xmlns here --><filename>a.jpg</filename>";
  for (int i = 0; i < 50000; ++i) {
    xml += "<object><name>car</name><bndbox><xmin>1</xmin><ymin>2</ymin><xmax>3</xmax><ymax>4</ymax></bndbox></object>";
  }
  xml += "<object xmlns=\"urn:x\"><name>boat</name><bndbox><xmin>1</xmin></bndbox></object></annotation>";
  SkipCounts skipped;
  const ImageList list = voc_read_files({dir.file("a.xml", xml)}, skipped);
  ASSERT_EQ(list.images.size(), 1u);
  EXPECT_EQ(list.images[0].name, "a.jpg");
  EXPECT_EQ(list.images[0].bboxes.size(), 50000u);  // the namespaced object is no VOC object
  EXPECT_EQ(list.labels, (std::vector<std::string>{"car"}));
  EXPECT_TRUE(skipped.empty());
}
