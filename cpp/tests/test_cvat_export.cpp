/*
 * Pins the exact text that cvat_text writes for a list of images and their detections. The
 * expected documents are put together from a shared label block and a shared head, followed by
 * image elements written out in each test. The tests cover the indented and the compact form, the
 * shape kinds, the order of labels and the refusal of characters that XML cannot hold.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trevok/errors.h"
#include "trevok/formats/cvat_export.h"

using namespace trevok::formats;

namespace {

// The indentation is part of the expected value, since the tests compare whole strings.
const char* kLabelBlock =
    "        <label>\n"
    "          <name>cat</name>\n"
    "          <color>#ffffff</color>\n"
    "          <type>any</type>\n"
    "          <attributes>\n"
    "            <attribute>\n"
    "              <name>score</name>\n"
    "              <mutable>true</mutable>\n"
    "              <input_type>number</input_type>\n"
    "              <default_value>0</default_value>\n"
    "              <values>0;1;0.01</values>\n"
    "            </attribute>\n"
    "          </attributes>\n"
    "        </label>\n";

// Builds everything ahead of the first image element. The size is the number of images, and labels
// must bring its own indentation and final newline.
std::string head(const std::string& size, const std::string& labels) {
  return "<?xml version=\"1.0\" ?>\n"
         "<annotations>\n"
         "  <version>1.1</version>\n"
         "  <meta>\n"
         "    <task>\n"
         "      <name>trevok predictions</name>\n"
         "      <size>" + size + "</size>\n"
         "      <mode>annotation</mode>\n" + labels +
         "    </task>\n"
         "  </meta>\n";
}

}  // namespace

// Coordinates come out with two decimals, so 20.5 becomes 20.50, while the score and the image
// size are strings and appear as given. An image without detections is written as a self-closing
// element but still takes an id and counts towards the size.
TEST(CvatText, WorkedExample) {
  CvatImage a{"a.jpg", "640", "480", {{DetectionKind::Box, "cat", "0.9123", {10, 20.5, 110.25, 220}}}};
  CvatImage b{"b.jpg", "0", "0", {}};
  const std::string expected =
      head("2", std::string("      <labels>\n") + kLabelBlock + "      </labels>\n") +
      "  <image id=\"0\" name=\"a.jpg\" width=\"640\" height=\"480\">\n"
      "    <box label=\"cat\" xtl=\"10.00\" ytl=\"20.50\" xbr=\"110.25\" ybr=\"220.00\" occluded=\"0\">\n"
      "      <attribute name=\"score\">0.9123</attribute>\n"
      "    </box>\n"
      "  </image>\n"
      "  <image id=\"1\" name=\"b.jpg\" width=\"0\" height=\"0\"/>\n"
      "</annotations>\n";
  EXPECT_EQ(cvat_text({a, b}), expected);
}

TEST(CvatText, EmptyRunHasEmptyLabels) {
  EXPECT_EQ(cvat_text({}), head("0", "      <labels/>\n") + "</annotations>\n");
}

// The doubles nearest 3.005 and 6.255 lie just below the halfway point, so they round to 3.00 and
// 6.25. A detection of kind Other writes no shape, yet its label must still be listed.
TEST(CvatText, EveryShapeKindAndSkippedKinds) {
  CvatImage img{"x&y.jpg", "1", "2",
                {{DetectionKind::Polygon, "b", "0.5", {0, 0, 4, 0, 4, 3}},
                 {DetectionKind::Polyline, "b", "0.25", {1, 2, 3.005, 4}},
                 {DetectionKind::Keypoint, "Z", "1.0", {5, 6.255}},
                 {DetectionKind::Tag, "", "0.0", {}},
                 {DetectionKind::Other, "only_listed", "1", {}}}};
  const std::string text = cvat_text({img});
  const std::string shapes =
      "  <image id=\"0\" name=\"x&amp;y.jpg\" width=\"1\" height=\"2\">\n"
      "    <polygon label=\"b\" points=\"0.00,0.00;4.00,0.00;4.00,3.00\" occluded=\"0\">\n"
      "      <attribute name=\"score\">0.5</attribute>\n"
      "    </polygon>\n"
      "    <polyline label=\"b\" points=\"1.00,2.00;3.00,4.00\" occluded=\"0\">\n"
      "      <attribute name=\"score\">0.25</attribute>\n"
      "    </polyline>\n"
      "    <points label=\"Z\" points=\"5.00,6.25\" occluded=\"0\">\n"
      "      <attribute name=\"score\">1.0</attribute>\n"
      "    </points>\n"
      "    <tag label=\"\">\n"
      "      <attribute name=\"score\">0.0</attribute>\n"
      "    </tag>\n"
      "  </image>\n"
      "</annotations>\n";
  // Guards the subtraction below, which would wrap around if the text were shorter than the
  // expected tail.
  ASSERT_GE(text.size(), shapes.size());
  EXPECT_EQ(text.substr(text.size() - shapes.size()), shapes);
  // Labels sorted by code point, each once; the empty label gives an empty name element.
  const size_t empty = text.find("<name/>"), upper = text.find("<name>Z</name>"),
               lower = text.find("<name>b</name>"), only = text.find("<name>only_listed</name>");
  // The empty name comes first, then Z (0x5A) ahead of b (0x62), as byte order puts capitals
  // before small letters.
  ASSERT_NE(empty, std::string::npos);
  EXPECT_LT(empty, upper);
  EXPECT_LT(upper, lower);
  EXPECT_LT(lower, only);
  // Two detections carry the label b, so a second hit after the first would mean that labels are
  // not merged.
  EXPECT_EQ(text.find("<name>b</name>", lower + 1), std::string::npos);
}

// The compact form also drops the XML declaration and the final newline.
TEST(CvatText, CompactFormHasNoWhitespaceBetweenTags) {
  CvatImage b{"b.jpg", "0", "0", {}};
  EXPECT_EQ(cvat_text({b}, false),
            "<annotations><version>1.1</version><meta><task><name>trevok predictions</name>"
            "<size>1</size><mode>annotation</mode><labels/></task></meta>"
            "<image id=\"0\" name=\"b.jpg\" width=\"0\" height=\"0\"/></annotations>");
}

// The control characters sit in an image name and in a label, so both inputs have to pass the
// character check.
TEST(CvatText, RefusesCharactersXmlCannotHold) {
  CvatImage bad_name{std::string("a\x02.jpg"), "0", "0", {}};
  EXPECT_THROW(cvat_text({bad_name}), trevok::XmlSyntaxError);
  CvatImage bad_label{"a.jpg", "0", "0", {{DetectionKind::Tag, "\x1b[0m", "1.0", {}}}};
  EXPECT_THROW(cvat_text({bad_label}), trevok::XmlSyntaxError);
}
