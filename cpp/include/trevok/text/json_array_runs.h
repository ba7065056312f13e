// A JSON document cut so that one array member of its top-level object can be parsed
// a run of elements at a time while the rest is already in use.
//
// split_array_member(doc, key, run_bytes) scans `doc` for strings and nesting only,
// without checking its grammar, and finds the member `key` of the top-level object.
// The outline is `doc` with that array emptied ("[]"), with room for the parser's
// padding; the runs are the array's text cut at commas between its elements, each
// one or more whole elements and, but for the last, at least `run_bytes` long. Every piece
// then parses on its own ("[" + run + "]"), and the pieces all parse exactly when
// the whole document does, to the same values (the runs' elements one level less
// deep). Nothing is returned when the scan cannot be sure of the cut: no top-level
// object, the key missing, given twice or not an array, a top-level key written
// with escapes, an unterminated string or nesting, text after the document.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevok::text {

struct JsonArrayRuns {
  std::string outline;                 // capacity >= size + the parser's padding
  std::vector<std::string_view> runs;  // views into the document, in order
};

std::optional<JsonArrayRuns> split_array_member(std::string_view doc, std::string_view key, std::size_t run_bytes);

}  // namespace trevok::text
