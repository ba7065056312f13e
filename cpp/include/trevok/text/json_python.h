// JSON as Python's json module reads it, on simdjson's DOM.
//
// Python reads more than strict JSON: NaN, Infinity and -Infinity, numbers beyond
// a double (as infinities), integers of any length up to the interpreter's 4300
// digits, and escapes of lone surrogates ("\ud800"). parse_python_json parses with
// simdjson; only when that fails does it parse a rewritten copy in which each such
// token has a form simdjson takes, then gives the parsed values their meaning back:
// - such a number becomes a marked text: the byte 0xFF (which no UTF-8 text holds),
//   then 'i' and the integer's digits, or 'f' and "nan", "inf" or "-inf";
// - a lone surrogate becomes its three-byte form (ED A0..BF 80..BF) in its text,
//   as Python's "surrogatepass" encodes it.
// The error is simdjson's for the document as given when the rewrite does not
// parse either. Sound documents take the first parse alone.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace trevok::text {

simdjson::error_code parse_python_json(simdjson::dom::parser& parser, const char* data, std::size_t size,
                                       bool realloc_if_needed, simdjson::dom::element& root);

// The number a marked text stands for: an integer's digits (with its sign), or
// "nan", "inf", "-inf".
struct MarkedNumber {
  bool integer;
  std::string_view text;
};

inline std::optional<MarkedNumber> marked_number(std::string_view s) {
  if (s.size() < 2 || s[0] != '\xFF') return std::nullopt;
  return MarkedNumber{s[1] == 'i', s.substr(2)};
}

}  // namespace trevok::text
