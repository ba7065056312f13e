// Writing a file so that it appears whole or not at all.
#pragma once

#include <string>
#include <string_view>

namespace trevok::formats {

// os.makedirs(path, exist_ok=True); "" is the current folder. Throws OSError.
void make_folders(const std::string& path);

// Refuses a target that exists and is not a regular file, which a whole-file
// write would otherwise rename its temporary file over: a folder, a FIFO, a
// socket, a device node, or a symbolic link that loops, leads nowhere or leads to
// any of these. A link to a regular file is accepted (the rename replaces the
// link, never the file it leads to), and so is a target that does not exist.
// Throws OSError whose text names `path` and what it is: EISDIR for a folder,
// ELOOP for a looping link, EINVAL for the rest.
void check_replaceable(const std::string& path);

// The temporary file of one whole-file write of `path`: ".<name>.<pid>.<n>.partial"
// in the target's folder (so on the same file system), a name no other writer uses,
// created exclusively with the permissions the process's umask gives. Before the
// first one in a folder, the process removes that folder's stale partial files
// (sweep_stale_partials). A target check_replaceable refuses is refused before
// anything is created. `fd` is open for writing; the caller closes it, renames
// the file over the target or removes it. Throws OSError naming `path`.
struct PartialFile {
  std::string path;
  int fd = -1;
};
PartialFile create_partial(const std::string& path);

// The pid in a file name of create_partial's pattern, or 0 for any other name.
long partial_owner(std::string_view name);

// Removes the partial files in `folder` whose writing process no longer runs
// (killed or crashed mid-write); a running writer's file, any other name and
// anything but a regular file stay. A pid is judged on this machine: a writer in
// another pid namespace sharing the folder counts as gone. Never throws; returns
// how many were removed.
int sweep_stale_partials(const std::string& folder);

// Writes `data` to `path`, creating its missing folders: the bytes go to a
// create_partial file, are flushed to the device and moved over the target,
// which therefore holds its old content or the whole new one, also when the
// target is one of the files just read. Throws OSError naming `path`.
void write_file_replacing(const std::string& path, std::string_view data);

}  // namespace trevok::formats
