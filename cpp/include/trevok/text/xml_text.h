// Escaping of outside text into XML 1.0 character data and attribute values.
//
// `&`, `<`, `>` and `"` become entities everywhere; in attribute values tab, line
// feed and carriage return become character references (a parser would otherwise
// fold them into blanks), in character data the carriage return does (it would be
// read back as a line feed). Text must be UTF-8 and hold only characters XML 1.0
// allows; anything else throws XmlSyntaxError naming `what` and the character.
#pragma once

#include <string>
#include <string_view>

namespace trevok::text {

void append_xml_text(std::string& out, std::string_view text, std::string_view what);
void append_xml_attr(std::string& out, std::string_view value, std::string_view what);

}  // namespace trevok::text
