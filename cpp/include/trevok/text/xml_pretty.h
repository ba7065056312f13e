// XML text in the layout of the interpreter's DOM pretty-printer with two blanks
// a level and "\n" line ends, for trees read by pugixml and new elements alike.
//
// An element without content is one empty-element tag; an element whose whole
// content is one text stands on one line with that text unchanged; any other
// element has its start tag, each child node one level deeper (a text as one
// line: indentation, the text unchanged, line end) and its end tag on lines of
// their own. Adjacent text and CDATA of a read tree count as one text; comments
// and processing instructions are not written. Text and attribute values are
// escaped by append_xml_text / append_xml_attr (which refuse what XML 1.0
// cannot hold).
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevok::text {

using XmlAttributes = std::vector<std::pair<std::string_view, std::string_view>>;

class XmlPrettyWriter {
 public:
  explicit XmlPrettyWriter(std::string& out) : out_(out) {}

  // A read element with its attributes and content.
  void element(const pugi::xml_node& node, int depth);
  // A read element's element children and the texts that follow each (never
  // the text before the first), under a new start tag with `attrs`.
  void element_children(std::string_view tag, const XmlAttributes& attrs, const pugi::xml_node& from, int depth);
  // A new element holding one text ("" gives an empty-element tag).
  void text_element(std::string_view tag, std::string_view text, int depth);
  // The start tag of a new element whose content follows through `element`,
  // `text_line` and the other calls, and its end tag.
  void open(std::string_view tag, const XmlAttributes& attrs, int depth);
  void close(std::string_view tag, int depth);
  // A new element without content.
  void empty(std::string_view tag, const XmlAttributes& attrs, int depth);
  // A text among other nodes of its parent.
  void text_line(std::string_view text, int depth);

 private:
  void start_tag(std::string_view tag, int depth);
  void attribute(std::string_view name, std::string_view value);
  void indent(int depth);
  // Writes node's children from `first` on; `skip_leading_text` leaves out the text before the first element.
  void content(const pugi::xml_node& node, std::string_view tag, int depth, bool skip_leading_text);

  std::string& out_;
  std::string run_;  // adjacent texts being joined
};

}  // namespace trevok::text
