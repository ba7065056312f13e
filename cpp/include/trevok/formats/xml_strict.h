// What a strict XML parser refuses that pugixml lets through: anything but white
// space beside the one root element, control characters, bytes that are not
// UTF-8, references to entities other than the five predefined ones (so entities
// a DTD declares are refused, never expanded), invalid character references, "]]>"
// in text and repeated attributes. The document must come from
// load_buffer(..., pugi::parse_fragment | the other options) of the same buffer.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace trevok::formats {

// The first problem found, worded like the interpreter's XML parser, or "" when
// the document is well-formed.
std::string xml_strict_problem(std::string_view buffer, const pugi::xml_document& doc,
                               pugi::xml_encoding encoding);

// XmlSyntaxError for the first problem, at the line and column where it was found.
void check_xml_strict(std::string_view buffer, const pugi::xml_document& doc, pugi::xml_encoding encoding);

// XmlSyntaxError for `what` at a byte offset of `buffer`, with the line and
// column the interpreter's XML parser would name ("mismatched tag: line 3, column 2").
[[noreturn]] void throw_xml_syntax_error(const char* what, std::string_view buffer, std::ptrdiff_t offset);

// The same for a failed pugixml parse of `buffer`.
[[noreturn]] void throw_xml_parse_error(const pugi::xml_parse_result& result, std::string_view buffer);

}  // namespace trevok::formats
