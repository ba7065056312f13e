// File-system access of the dataset readers, with the interpreter's error kinds.
//
// Errors are OSError with the errno of the failing call and the path, so the
// caller sees FileNotFoundError, IsADirectoryError, PermissionError, ...
// Folder scans list only the folder's own entries, skip names that begin with a
// dot, and return os.path.join(folder, name) in code-point order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trevok::formats {

enum class PathKind { Missing, File, Folder, Other };

// What `path` names, following symbolic links (os.path.isfile / isdir).
PathKind path_kind(const std::string& path);

// The whole file as bytes, with room for `padding` more bytes after its end.
// Only regular files are read (OSError EINVAL "not a regular file" for a device,
// FIFO or socket; EISDIR for a folder; ValueError "embedded null byte" for a name
// holding a NUL), and never beyond the size they had when opened.
std::string read_file(const std::string& path, std::size_t padding = 0);

// A descriptor open for reading on `path`, on the same terms: regular files only, and
// the open never waits. For readers that need a file rather than its bytes (a bundle
// handed to PyTorch's loader, key files, image files). The caller closes it.
int open_regular_file(const std::string& path);

// A descriptor open for reading on `path`, on the same terms: regular files only, and
// the open never waits. For readers that hand a file on rather than its bytes (a
// bundle to PyTorch's loader, a key file, an image file). The caller closes it.
int open_regular_file(const std::string& path);

// Up to `limit` bytes from the start of the file (fewer at its end), on the same terms.
std::string read_file_prefix(const std::string& path, std::size_t limit);

// os.path.join(folder, name) of two parts under POSIX rules.
std::string join_path(std::string_view folder, std::string_view name);

// The entries of `folder` whose names end in `suffix` (for the pattern "*" + suffix),
// in code-point order of their joined path. A folder that cannot be listed gives none.
std::vector<std::string> list_matching(const std::string& folder, std::string_view suffix);

}  // namespace trevok::formats
