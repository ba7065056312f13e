// A pugixml element read the way the interpreter's element tree reads one.
//
// An element's text is the character data before its first child element, its
// tail the character data after it up to its next sibling element; text and
// CDATA that meet count as one, and neither exists (nullopt) when there is no
// such character data. Only elements are children: text, comments and
// processing instructions are not.
#pragma once

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevok::formats {

std::optional<std::string> xml_element_text(const pugi::xml_node& element);
std::optional<std::string> xml_element_tail(const pugi::xml_node& element);

// The child elements, in document order.
std::vector<pugi::xml_node> xml_child_elements(const pugi::xml_node& element);

// The element itself and every element below it, in document order, those
// whose tag is `tag` or all of them when `tag` is empty or "*". Walks without
// recursion, so no nesting depth exhausts the call stack.
std::vector<pugi::xml_node> xml_iter_elements(const pugi::xml_node& element, std::string_view tag);

}  // namespace trevok::formats
