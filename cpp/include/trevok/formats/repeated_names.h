// Image names that more than one record of a dataset carries.
//
// Two records of one name point at one image file, so their annotations can no
// longer be told apart by file; the loader reports them once.
#pragma once

#include <string>
#include <vector>

namespace trevok::formats {

// Every name that occurs more than once, each once, in order of its first occurrence.
std::vector<std::string> repeated_names(const std::vector<std::string>& names);

}  // namespace trevok::formats
