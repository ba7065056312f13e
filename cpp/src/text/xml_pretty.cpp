#include "trevok/text/xml_pretty.h"

#include "trevok/text/xml_text.h"

namespace trevok::text {

namespace {

bool is_text(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// What an element's content looks like to the layout.
struct Shape {
  bool has_element = false;
  bool has_text = false;
};

Shape shape_of(const pugi::xml_node& node, bool skip_leading_text) {
  Shape s;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      s.has_element = true;
      if (s.has_text) break;
    } else if (is_text(c) && *c.value() && (s.has_element || !skip_leading_text)) {
      s.has_text = true;
      if (s.has_element) break;
    }
  }
  return s;
}

}  // namespace

void XmlPrettyWriter::indent(int depth) { out_.append(static_cast<std::size_t>(depth) * 2, ' '); }

void XmlPrettyWriter::start_tag(std::string_view tag, int depth) {
  indent(depth);
  out_ += '<';
  out_ += tag;
}

void XmlPrettyWriter::attribute(std::string_view name, std::string_view value) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  append_xml_attr(out_, value, "attribute value");
  out_ += '"';
}

void XmlPrettyWriter::text_line(std::string_view text, int depth) {
  indent(depth);
  append_xml_text(out_, text, "text");
  out_ += '\n';
}

void XmlPrettyWriter::text_element(std::string_view tag, std::string_view text, int depth) {
  start_tag(tag, depth);
  if (text.empty()) {
    out_ += "/>\n";
    return;
  }
  out_ += '>';
  append_xml_text(out_, text, "text");
  out_ += "</";
  out_ += tag;
  out_ += ">\n";
}

void XmlPrettyWriter::open(std::string_view tag, const XmlAttributes& attrs, int depth) {
  start_tag(tag, depth);
  for (const auto& [name, value] : attrs) attribute(name, value);
  out_ += ">\n";
}

void XmlPrettyWriter::close(std::string_view tag, int depth) {
  indent(depth);
  out_ += "</";
  out_ += tag;
  out_ += ">\n";
}

void XmlPrettyWriter::empty(std::string_view tag, const XmlAttributes& attrs, int depth) {
  start_tag(tag, depth);
  for (const auto& [name, value] : attrs) attribute(name, value);
  out_ += "/>\n";
}

void XmlPrettyWriter::element(const pugi::xml_node& node, int depth) {
  start_tag(node.name(), depth);
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) attribute(a.name(), a.value());
  content(node, node.name(), depth, false);
}

void XmlPrettyWriter::element_children(std::string_view tag, const XmlAttributes& attrs, const pugi::xml_node& from,
                                       int depth) {
  start_tag(tag, depth);
  for (const auto& [name, value] : attrs) attribute(name, value);
  content(from, tag, depth, true);
}

// Writes what follows an element's attributes: the end of its start tag, its
// content and its end tag. Nested elements are walked with an explicit stack,
// so no nesting depth of an input can exhaust the call stack.
void XmlPrettyWriter::content(const pugi::xml_node& node, std::string_view tag, int depth, bool skip_leading_text) {
  struct Frame {
    pugi::xml_node cursor;  // the next child to write
    std::string_view tag;
    int depth;
    bool leading;  // still before the first element child
    bool skip_leading;
  };
  std::vector<Frame> stack;

  // Writes the end of the start tag; pushes a frame when the content spans lines.
  auto begin = [&](const pugi::xml_node& el, std::string_view name, int d, bool skip) {
    const Shape s = shape_of(el, skip);
    if (s.has_element) {
      out_ += ">\n";
      stack.push_back({el.first_child(), name, d, true, skip});
      return;
    }
    if (!s.has_text) {
      out_ += "/>\n";
      return;
    }
    out_ += '>';
    for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
      if (is_text(c)) append_xml_text(out_, c.value(), "text");
    }
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  };
  auto flush_run = [&](const Frame& f) {
    if (!run_.empty() && !(f.leading && f.skip_leading)) text_line(run_, f.depth + 1);
    run_.clear();
  };

  begin(node, tag, depth, skip_leading_text);
  while (!stack.empty()) {
    Frame& f = stack.back();
    pugi::xml_node c = f.cursor;
    for (; c && c.type() != pugi::node_element; c = c.next_sibling()) {
      if (is_text(c)) run_ += c.value();
    }
    flush_run(f);
    if (!c) {
      close(f.tag, f.depth);
      stack.pop_back();
      continue;
    }
    f.cursor = c.next_sibling();
    f.leading = false;
    const int child_depth = f.depth + 1;
    start_tag(c.name(), child_depth);
    for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) attribute(a.name(), a.value());
    begin(c, c.name(), child_depth, false);  // may grow the stack; `f` is not used after this
  }
}

}  // namespace trevok::text
