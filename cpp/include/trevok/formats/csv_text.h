// CSV rows as Python's csv writer writes them by default: comma separated, a
// field quoted only when it holds a comma, a double quote, a carriage return or a
// line feed (quotes inside doubled), every row ended with CR LF.
#pragma once

#include <string>
#include <vector>

namespace trevok::formats {

void append_csv_row(std::string& out, const std::vector<std::string>& fields);

}  // namespace trevok::formats
