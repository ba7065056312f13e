// CSV records as Python's csv.reader returns them for a file opened with newline=''
// (the default "excel" dialect: ',' separates, '"' quotes, '""' inside quotes is one quote,
// a quote after a closing quote or inside an unquoted field is kept as text).
//
// A record ends at "\n", "\r" or "\r\n" outside quotes; line breaks inside quotes belong to
// the field. An empty line is an empty record. A quoted field left open at the end of the
// text ends there. Texts are taken as bytes (UTF-8 passes through unchanged).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trevok::text {

std::vector<std::vector<std::string>> csv_records(std::string_view text);

}  // namespace trevok::text
