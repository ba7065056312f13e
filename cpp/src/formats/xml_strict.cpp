#include "trevok/formats/xml_strict.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "trevok/errors.h"
#include "trevok/formats/xml_doctype.h"
#include "trevok/text/pyvalue.h"

namespace trevok::formats {

namespace {

bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// What a strict parser says of a character reference whose number is no XML character.
constexpr const char* kBadCharacter = "reference to invalid character number";

// A reference starting at buf[i] == '&': a predefined entity or a character
// reference to an XML character. Returns the index after ';', or npos; `what`
// then names the fault.
std::size_t reference_end(std::string_view buf, std::size_t i, const char*& what) {
  what = "undefined entity";
  const std::size_t semi = buf.find(';', i + 1);
  if (semi == std::string_view::npos || semi - i > 16) return std::string_view::npos;
  const std::string_view name = buf.substr(i + 1, semi - i - 1);
  if (name == "amp" || name == "lt" || name == "gt" || name == "apos" || name == "quot") return semi + 1;
  if (name.size() < 2 || name[0] != '#') return std::string_view::npos;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::string_view::npos;
  std::uint32_t value = 0;
  for (char ch : digits) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (hex && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (hex && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return std::string_view::npos;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    if (value > 0x10FFFF) {
      what = kBadCharacter;
      return std::string_view::npos;
    }
  }
  what = kBadCharacter;
  return is_xml_char(value) ? semi + 1 : std::string_view::npos;
}

// A problem and the byte offset it was found at.
struct Problem {
  std::string what;
  std::ptrdiff_t offset = 0;
};

// Byte classes of the text scan: what ends a run of ordinary bytes.
enum : unsigned char { kPlain = 0, kLt = 2, kAmp = 4, kBracket = 8, kGt = 16, kQuote = 32 };

struct ByteClasses {
  unsigned char of[256] = {};
  ByteClasses() {
    of[static_cast<unsigned char>('<')] = kLt;
    of[static_cast<unsigned char>('&')] = kAmp;
    of[static_cast<unsigned char>(']')] = kBracket;
    of[static_cast<unsigned char>('>')] = kGt;
    of[static_cast<unsigned char>('"')] = kQuote;
    of[static_cast<unsigned char>('\'')] = kQuote;
  }
};

Problem scan_text(std::string_view buf) {
  static const ByteClasses classes;
  bool in_tag = false;
  char quote = 0;
  std::size_t i = 0;
  const std::size_t n = buf.size();
  auto at = [&](const char* s) { return buf.compare(i, std::strlen(s), s) == 0; };
  auto skip_past = [&](const char* end) {
    const std::size_t j = buf.find(end, i);
    i = j == std::string_view::npos ? n : j + std::strlen(end);
  };
  while (i < n) {
    const char c = buf[i];
    const unsigned char cls = classes.of[static_cast<unsigned char>(c)];
    if (cls == kPlain) {
      ++i;
      continue;
    }
    if (cls == kAmp) {
      const char* what = nullptr;
      const std::size_t end = reference_end(buf, i, what);
      if (end == std::string_view::npos) return {what, static_cast<std::ptrdiff_t>(i)};
      i = end;
      continue;
    }
    if (in_tag) {
      if (quote) {
        if (c == quote) quote = 0;
      } else if (cls == kQuote) {
        quote = c;
      } else if (cls == kGt) {
        in_tag = false;
      }
      ++i;
      continue;
    }
    if (cls == kLt) {
      const char next = i + 1 < n ? buf[i + 1] : '\0';
      if (next == '?') skip_past("?>");
      else if (next == '!' && at("<!--")) skip_past("-->");
      else if (next == '!' && at("<![CDATA[")) skip_past("]]>");
      else if (next == '!' && at("<!DOCTYPE")) i = std::min(xml_doctype_end(buf, i), n);
      else {
        in_tag = true;
        ++i;
      }
      continue;
    }
    if (cls == kBracket && at("]]>")) return {"not well-formed (invalid token)", static_cast<std::ptrdiff_t>(i)};
    ++i;
  }
  return {};
}

// Whether one element carries two attributes of one name: a few are compared
// pairwise, many are sorted by name (n log n whatever the names are).
bool repeats_a_name(const pugi::xml_node& node, std::vector<const char*>& names) {
  names.clear();
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) names.push_back(a.name());
  constexpr std::size_t kPairwise = 16;
  if (names.size() <= kPairwise) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      for (std::size_t j = i + 1; j < names.size(); ++j) {
        if (std::strcmp(names[i], names[j]) == 0) return true;
      }
    }
    return false;
  }
  std::sort(names.begin(), names.end(), [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (std::strcmp(names[i - 1], names[i]) == 0) return true;
  }
  return false;
}

// The first element found that repeats an attribute, or a null node.
pugi::xml_node repeated_attribute(const pugi::xml_node& root) {
  std::vector<pugi::xml_node> stack{root};
  std::vector<const char*> names;
  while (!stack.empty()) {
    const pugi::xml_node node = stack.back();
    stack.pop_back();
    if (repeats_a_name(node, names)) return node;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) stack.push_back(c);
    }
  }
  return {};
}

const char* describe(pugi::xml_parse_status status) {
  switch (status) {
    case pugi::status_end_element_mismatch: return "mismatched tag";
    case pugi::status_no_document_element: return "no element found";
    case pugi::status_unrecognized_tag:
    case pugi::status_bad_start_element:
    case pugi::status_bad_end_element:
    case pugi::status_bad_attribute:
    case pugi::status_bad_pi:
    case pugi::status_bad_comment:
    case pugi::status_bad_cdata:
    case pugi::status_bad_doctype:
    case pugi::status_bad_pcdata:
      return "not well-formed (invalid token)";
    default: return "XML parse error";
  }
}

}  // namespace

void throw_xml_syntax_error(const char* what, std::string_view buffer, std::ptrdiff_t offset) {
  long line = 1;
  long column = 0;
  const std::size_t end = std::min<std::size_t>(offset < 0 ? 0 : static_cast<std::size_t>(offset), buffer.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (buffer[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  throw XmlSyntaxError(std::string(what) + ": line " + std::to_string(line) + ", column " + std::to_string(column),
                       line, column);
}

void throw_xml_parse_error(const pugi::xml_parse_result& result, std::string_view buffer) {
  // An element still open at the end: the text ran out before the document did.
  const bool ran_out = result.status == pugi::status_end_element_mismatch &&
                       result.offset + 1 >= static_cast<std::ptrdiff_t>(buffer.size());
  throw_xml_syntax_error(ran_out ? "no element found" : describe(result.status), buffer, result.offset);
}

namespace {

// The offset of the first byte that is no part of a UTF-8 character (the text is known to hold one).
std::size_t first_bad_utf8(std::string_view buffer) {
  std::size_t i = 0;
  while (i < buffer.size()) {
    const unsigned char c = static_cast<unsigned char>(buffer[i]);
    const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (!text::is_valid_utf8(buffer.substr(i, n))) return i;
    i += n;
  }
  return buffer.size();
}

// The problem a strict parser meets first: every check runs, the earliest offset wins.
Problem strict_problem(std::string_view buffer, const pugi::xml_document& doc, pugi::xml_encoding encoding) {
  Problem first;
  auto consider = [&first](const char* what, std::ptrdiff_t offset) {
    if (first.what.empty() || offset < first.offset) first = {what, offset};
  };
  // Bytes first: a bad character where a node starts is what the parser names.
  // The byte-level rules hold for UTF-8 input; other encodings were converted.
  if (encoding == pugi::encoding_utf8) {
    if (!text::is_valid_utf8(buffer)) {
      consider("not well-formed (invalid token)", static_cast<std::ptrdiff_t>(first_bad_utf8(buffer)));
    }
    auto is_control = [](unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; };
    bool control = false;
    for (unsigned char c : buffer) control |= is_control(c);  // no branch: the common case is a clean file
    if (control) {
      std::size_t at = 0;
      while (!is_control(static_cast<unsigned char>(buffer[at]))) ++at;
      consider("not well-formed (invalid token)", static_cast<std::ptrdiff_t>(at));
    }
    const Problem scanned = scan_text(buffer);
    if (!scanned.what.empty()) consider(scanned.what.c_str(), scanned.offset);
  }
  int elements = 0;
  pugi::xml_node root;
  for (pugi::xml_node node : doc.children()) {
    if (node.type() == pugi::node_element) {
      if (++elements > 1) {
        consider("junk after document element", node.offset_debug());
        break;
      }
      root = node;
    }
    if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) &&
        (node.type() == pugi::node_cdata || !text::strip(node.value()).empty())) {
      consider(elements ? "junk after document element" : "syntax error", node.offset_debug());
      break;
    }
  }
  if (elements == 0) consider("no element found", static_cast<std::ptrdiff_t>(buffer.size()));
  if (root) {
    if (const pugi::xml_node node = repeated_attribute(root)) consider("duplicate attribute", node.offset_debug());
  }
  return first;
}

}  // namespace

std::string xml_strict_problem(std::string_view buffer, const pugi::xml_document& doc,
                               pugi::xml_encoding encoding) {
  return strict_problem(buffer, doc, encoding).what;
}

void check_xml_strict(std::string_view buffer, const pugi::xml_document& doc, pugi::xml_encoding encoding) {
  const Problem problem = strict_problem(buffer, doc, encoding);
  if (!problem.what.empty()) throw_xml_syntax_error(problem.what.c_str(), buffer, problem.offset);
}

}  // namespace trevok::formats
