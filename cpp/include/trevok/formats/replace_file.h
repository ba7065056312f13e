// Writing a file so that it appears whole or not at all.
#pragma once

#include <string>
#include <string_view>

namespace trevok::formats {

// os.makedirs(path, exist_ok=True); "" is the current folder. Throws OSError.
void make_folders(const std::string& path);

// Writes `data` to `path`, creating its missing folders: the bytes go to a new
// file beside the target (so on the same file system), are flushed to the device
// and moved over the target, which therefore holds its old content or the whole
// new one, also when the target is one of the files just read. A new file gets
// the permissions the process's umask gives. Throws OSError naming `path`.
void write_file_replacing(const std::string& path, std::string_view data);

}  // namespace trevok::formats
