/*
 * Tests the merging of CVAT annotation files together with the helpers it rests on: the XML layout
 * writer, the element readers and the file replacement. Most merge tests write small XML files
 * into a temporary folder, read them with read_cvat_merge_input and pass the resulting labels and
 * images to the function under test. Others call the key comparison and the display names directly
 * with literal values. Refusals are checked by exception type and, where the wording matters, by
 * message.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "trevok/errors.h"
#include "trevok/formats/cvat_merge.h"
#include "trevok/formats/replace_file.h"
#include "trevok/formats/xml_element.h"
#include "trevok/text/xml_pretty.h"

using namespace trevok::formats;

namespace {

// A fresh folder under /tmp, removed with everything in it when the test ends.
struct TempFolder {
  std::string path;
  TempFolder() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/trevok_merge_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempFolder() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor,
    // which would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  operator const std::string&() const { return path; }
  // Needed beside the conversion above, because the operator+ templates of std::string do not
  // consider user-defined conversions.
  std::string operator+(const std::string& tail) const { return path + tail; }
};

std::string write(const std::string& folder, const std::string& name, const std::string& text) {
  const std::string path = folder + "/" + name;
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before its path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string pretty(const std::string& xml) {
  pugi::xml_document doc;
  // Without parse_ws_pcdata the parser would drop text made only of whitespace, and the rows that
  // expect such text to survive would fail.
  EXPECT_TRUE(doc.load_string(xml.c_str(), pugi::parse_default | pugi::parse_ws_pcdata));
  std::string out;
  trevok::text::XmlPrettyWriter(out).element(doc.document_element(), 0);
  return out;
}

}  // namespace

TEST(XmlPretty, LayoutTable) {
  // Content without child elements stays on one line; a child element puts each run of text on a
  // line of its own. In the seventh row the run "\n " is written after two spaces of indentation
  // and before a newline, which gives "  \n \n". In the last row the comment is skipped without
  // ending the run, so y and z join as "yz".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"<a/>", "<a/>\n"},
      {"<a></a>", "<a/>\n"},
      {"<a>t</a>", "<a>t</a>\n"},
      {"<a x='1' b='&lt;&quot;'>  </a>", "<a x=\"1\" b=\"&lt;&quot;\">  </a>\n"},
      {"<a>x<![CDATA[<y>]]>z</a>", "<a>x&lt;y&gt;z</a>\n"},
      {"<a><b/></a>", "<a>\n  <b/>\n</a>\n"},
      {"<a>\n <b>t</b>\n</a>", "<a>\n  \n \n  <b>t</b>\n  \n\n</a>\n"},
      {"<a>x<b/>y<!--c-->z<c><d/></c></a>", "<a>\n  x\n  <b/>\n  yz\n  <c>\n    <d/>\n  </c>\n</a>\n"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(pretty(in), want) << in;
}

TEST(XmlElement, TextTailAndIterationAsTheElementTreeReads) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<a>x<![CDATA[y]]><b>in</b>t<!--c-->u<c><b/></c><d/></a>",
                              pugi::parse_default | pugi::parse_ws_pcdata));
  const pugi::xml_node a = doc.document_element();
  EXPECT_EQ(xml_element_text(a), "xy");
  const auto children = xml_child_elements(a);
  ASSERT_EQ(children.size(), 3u);
  // The tail is the text between an element's end and the next element; the comment inside it does
  // not cut it short.
  EXPECT_EQ(xml_element_tail(a.child("b")), "tu");
  EXPECT_EQ(xml_element_text(children[1]), std::nullopt);  // <c> opens with an element
  EXPECT_EQ(xml_element_tail(children[2]), std::nullopt);
  std::string order;
  for (const auto& n : xml_iter_elements(a, "*")) order += n.name();
  // Iteration starts with the element itself and goes in document order, entering c before moving
  // on to d.
  EXPECT_EQ(order, "abcbd");
  EXPECT_EQ(xml_iter_elements(a, "b").size(), 2u);
  // The two elements are c and the b inside it; d follows c and must not be reached. An empty name
  // matches like "*".
  EXPECT_EQ(xml_iter_elements(children[1], "").size(), 2u);  // never past its own end

  // Deep nesting is walked without recursion.
  pugi::xml_document deep;
  pugi::xml_node n = deep.append_child("e");
  for (int i = 0; i < 200000; ++i) n = n.append_child("e");
  EXPECT_EQ(xml_iter_elements(deep.document_element(), "e").size(), 200001u);
}

// Label names are compared without surrounding spaces but with case, so " cat " absorbs the later
// "cat" and keeps its own spelling, while dog and Dog both stay. The label with an empty name is
// left out.
TEST(CvatMerge, LabelsDuplicatesAndMissingImages) {
  const TempFolder dir;
  const std::string a = write(dir, "a.xml",
                              "<annotations><meta><task><labels><label><name> cat </name></label>"
                              "<label><name/></label><label><name>dog</name></label></labels></task></meta>"
                              "<image name='x.jpg'/><image name='x.jpg'/><image/></annotations>");
  const std::string b = write(dir, "b.xml",
                              "<annotations><meta><task><labels><label><name>cat</name><color>#1</color></label>"
                              "<label><name>Dog</name></label></labels></task></meta><image name='y.jpg'/>"
                              "<image name='x.jpg'/></annotations>");
  // Only y.jpg exists on disk, so it is the one image not reported as missing.
  write(dir, "y.jpg", "");
  const CvatMergeInput in_a = read_cvat_merge_input(a), in_b = read_cvat_merge_input(b);
  const CvatElements labels = cvat_merge_labels({&in_a.labels, &in_b.labels});
  std::vector<std::string> names;
  for (const auto& l : labels.nodes) names.push_back(cvat_label_name(l));
  EXPECT_EQ(names, (std::vector<std::string>{" cat ", "dog", "Dog"}));

  const auto shared = cvat_shared_images({{a, cvat_image_keys(in_a.images)}, {b, cvat_image_keys(in_b.images)}});
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].first, CvatImageKey("", "x.jpg"));
  // The first file holds x.jpg twice but is listed once; a repeat within one file does not make an
  // image shared.
  EXPECT_EQ(shared[0].second, (std::vector<std::string>{a, b}));

  // The folder exists, yet a nameless image is missing.
  EXPECT_EQ(cvat_missing_images({&in_a.images, &in_b.images}, dir),
            (std::vector<std::string>{"x.jpg", "x.jpg", "", "x.jpg"}));
}

TEST(CvatMerge, AnImageIsSharedOnlyWhenSubsetAndNameMatch) {
  // Two halves of one project export: img0.jpg in Train and in Validation are two images.
  const std::vector<CvatImageKey> first = {{"Train", "img0.jpg"}, {"Validation", "img0.jpg"}, {"Train", "b.jpg"},
                                           {"", "c.jpg"}, {"Train", "b.jpg"}};
  const std::vector<CvatImageKey> second = {{"Test", "img0.jpg"}, {"Train", "b.jpg"}, {"Validation", "b.jpg"},
                                            {"", "c.jpg"}, {"Train", "c.jpg"}, {"Validation", "img0.jpg"}};
  const auto shared = cvat_shared_images({{"p1.xml", first}, {"p2.xml", second}});
  const std::vector<std::string> both = {"p1.xml", "p2.xml"};
  // The expected order is the one in which the second file names these images; in the first,
  // Validation's img0.jpg comes ahead of the other two.
  EXPECT_EQ(shared, (std::vector<std::pair<CvatImageKey, std::vector<std::string>>>{
                        {{"Train", "b.jpg"}, both}, {{"", "c.jpg"}, both}, {{"Validation", "img0.jpg"}, both}}));
  EXPECT_TRUE(cvat_shared_images({{"p1.xml", {{"Train", "img0.jpg"}}}, {"p2.xml", {{"Validation", "img0.jpg"}}}})
                  .empty());
}

TEST(CvatMerge, RefusesDeclaredEntitiesAndMalformedText) {
  const TempFolder dir;
  // The first two rows declare an internal and an external entity; both must end as undefined,
  // with nothing expanded or read from the named file.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", "undefined entity"},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM '/etc/passwd'>]><a b='&e;'/>", "undefined entity"},
      {"<a><b></a>", "mismatched tag: line 1"},
      {"<a/><b/>", "junk after document element"},
      {"<a x='1' x='2'/>", "duplicate attribute"},
  };
  for (const auto& [text, want] : rows) {
    const std::string path = write(dir, "bad.xml", text);
    try {
      read_cvat_merge_input(path);
      ADD_FAILURE() << text;
    } catch (const trevok::XmlSyntaxError& e) {
      // Searching backwards from position 0 can only match at the start, so this tests that the
      // message begins with the path and the expected reason.
      EXPECT_EQ(std::string(e.what()).rfind(path + ": " + want, 0), 0u) << e.what();
    }
  }
  // A folder given in place of a file is a read failure, not a syntax error.
  EXPECT_THROW(read_cvat_merge_input(dir), trevok::OSError);
}

// Each level of nesting is one more indented line, so the merged text of a deep
// document grows with the square of its depth: past the bound it is refused.
TEST(CvatMerge, RefusesDeepNestingWithThePathAndTheDepth) {
  const TempFolder dir;
  // The annotations and image elements add two levels of their own. With a bound of 256, 254 inner
  // levels reach it exactly and are accepted, while 255 make 257 and are refused.
  auto nested = [](std::size_t levels) {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
      open += "<a>";
      close += "</a>";
    }
    return "<annotations><image name='x'>" + open + close + "</image><image/>text</annotations>";
  };
  EXPECT_NO_THROW(read_cvat_merge_input(write(dir, "ok.xml", nested(kCvatMergeMaxDepth - 2))));
  const std::string deep = write(dir, "deep.xml", nested(kCvatMergeMaxDepth - 1));
  try {
    read_cvat_merge_input(deep);
    ADD_FAILURE() << "deep.xml was read";
  } catch (const trevok::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), deep + ": elements nested 257 levels deep; a merge reads at most 256");
  }
  // A million levels must end in the same exception and not in an exhausted call stack.
  const std::string far = write(dir, "far.xml", nested(1'000'000));
  EXPECT_THROW(read_cvat_merge_input(far), trevok::ValueError);
}

// A project export's images keep their subset, which tells Train/a.jpg from Test/a.jpg.
TEST(CvatMerge, KeepsTheSubsetOfImagesThatHaveOne) {
  const TempFolder dir;
  const CvatMergeInput in = read_cvat_merge_input(
      write(dir, "p.xml",
            "<annotations><image id='4' name='a.jpg' subset='Train' task_id='1' width='2' height='3'/>"
            "<image name='a.jpg' subset='' height='5'><tag label='t'/></image><image name='b.jpg'/></annotations>"));
  // Ids are numbered afresh from 0, a missing width or height becomes "0", and task_id is dropped.
  // An empty subset is still written, while an image without the attribute gets none.
  const std::string text = cvat_merged_text({&in.images}, CvatElements{});
  EXPECT_EQ(text.substr(text.find("  <image")),
            "  <image id=\"0\" name=\"a.jpg\" subset=\"Train\" width=\"2\" height=\"3\"/>\n"
            "  <image id=\"1\" name=\"a.jpg\" subset=\"\" width=\"0\" height=\"5\">\n"
            "    <tag label=\"t\"/>\n"
            "  </image>\n"
            "  <image id=\"2\" name=\"b.jpg\" width=\"0\" height=\"0\"/>\n"
            "</annotations>\n");
}

// The report names an input by its file name unless another input's path ends alike.
TEST(CvatMerge, DisplayNamesTellInputsWithOneFileNameApart) {
  // Names that clash grow by leading folders until they differ: two paths ending in e/x.xml need
  // q/e/x.xml and r/e/x.xml. An input that clashes with no other, such as y.xml in the second row,
  // keeps its bare file name.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> rows = {
      {{"a.xml", "dir/b.xml", "/abs/c.xml"}, {"a.xml", "b.xml", "c.xml"}},
      {{"Train/x.xml", "Test/x.xml", "y.xml"}, {"Train/x.xml", "Test/x.xml", "y.xml"}},
      {{"/p/q/e/x.xml", "/p/r/e/x.xml"}, {"q/e/x.xml", "r/e/x.xml"}},
      {{"x.xml", "./x.xml", "sub/x.xml"}, {"x.xml", "./x.xml", "sub/x.xml"}},
      {{"d/x.xml", "d/x.xml"}, {"x.xml", "x.xml"}},  // one file given twice
      {{"/a/x.xml", "a/x.xml"}, {"/a/x.xml", "a/x.xml"}},
  };
  for (const auto& [paths, want] : rows) EXPECT_EQ(cvat_input_display_names(paths), want) << paths[0];
}

TEST(ReplaceFile, WritesWholeAndCreatesFolders) {
  const TempFolder dir;
  const std::string path = dir + "/x/y/out.xml";
  // Neither x nor y exists yet, so the first call has to create both folders; the second must
  // replace the content and not append to it.
  write_file_replacing(path, "one");
  write_file_replacing(path, "two");
  EXPECT_EQ(read(path), "two");
  // A regular file now stands where the next call needs a folder, so creating that folder has to
  // fail.
  write(dir, "plain", "");
  try {
    write_file_replacing(dir + "/plain/out.xml", "x");
    ADD_FAILURE();
  } catch (const trevok::OSError& e) {
    EXPECT_EQ(e.errno_value, EEXIST);  // as os.makedirs reports it
  }
}
