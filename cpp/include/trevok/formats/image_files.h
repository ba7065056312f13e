// Which files are images: the extensions (lower case, with the dot) that folder
// scans of the readers and of prediction accept, in code-point order.
#pragma once

#include <string>
#include <vector>

namespace trevok::formats {

const std::vector<std::string>& image_extensions();

}  // namespace trevok::formats
