/*
 * File access shared by the dataset readers: telling what a path is, reading a regular file whole
 * or in part, joining paths and listing a folder. The readers open through one helper that checks
 * the descriptor, then hand it to a loop that closes it on success and on a read error. System
 * failures in reading are thrown as OSError with the path, whereas path_kind and list_matching
 * report them as Missing or an empty list.
 */
#include "trevok/formats/dataset_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "trevok/errors.h"
#include "trevok/text/pyvalue.h"

namespace trevok::formats {

namespace {

// Takes the error as a value because a later call such as close may overwrite errno.
[[noreturn]] void throw_os_error(int err, const std::string& path) {
  throw OSError(err, std::strerror(err), path);
}

// Opens a regular file for reading. The open does not wait (a FIFO would block
// until a writer came); devices, FIFOs and sockets are refused, so no read can
// go on without end.
int open_regular(const std::string& path, struct stat& st) {
  // The system would read the name only up to the NUL, and open another file.
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_os_error(errno, path);
  int err = 0;
  // The checks look at the opened descriptor, not the path again, so they describe the very file
  // that will be read. The last step takes O_NONBLOCK off once the file is known to be regular.
  if (::fstat(fd, &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) err = errno;
  if (err) {
    ::close(fd);
    if (err == EINVAL) throw OSError(EINVAL, "not a regular file", path);
    throw_os_error(err, path);
  }
  // From here the caller owns the descriptor; read_fd closes it.
  return fd;
}

// At most `limit` bytes and never more than the size the file had when opened.
std::string read_fd(int fd, const struct stat& st, const std::string& path, std::size_t limit,
                    std::size_t padding = 0) {
  // The size at opening caps the read, so a file that grows meanwhile is cut there, and one
  // reporting size 0 reads as empty.
  limit = std::min<std::size_t>(limit, st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::string data;
  // Padding is spare capacity, not content: data.size() stays the number of bytes read.
  data.reserve(limit + padding);
  char buf[1 << 16];
  while (data.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is simply repeated.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw_os_error(err, path);
    }
    // The file became shorter after opening; what was read so far is returned.
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

PathKind path_kind(const std::string& path) {
  if (path.empty()) return PathKind::Missing;
  struct stat st {};
  // stat follows symbolic links, so a link counts as its target, and a dangling one is Missing, as
  // is a path that cannot be examined.
  if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
  if (S_ISREG(st.st_mode)) return PathKind::File;
  if (S_ISDIR(st.st_mode)) return PathKind::Folder;
  return PathKind::Other;
}

int open_regular_file(const std::string& path) {
  struct stat st {};
  return open_regular(path, st);
}

std::string read_file(const std::string& path, std::size_t padding) {
  struct stat st {};
  const int fd = open_regular(path, st);
  return read_fd(fd, st, path, static_cast<std::size_t>(-1), padding);
}

std::string read_file_prefix(const std::string& path, std::size_t limit) {
  struct stat st {};
  const int fd = open_regular(path, st);
  return read_fd(fd, st, path, limit);
}

std::string join_path(std::string_view folder, std::string_view name) {
  // An absolute name replaces the folder: "/data" and "/x/a.png" give "/x/a.png".
  if (!name.empty() && name[0] == '/') return std::string(name);
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::vector<std::string> list_matching(const std::string& folder, std::string_view suffix) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (const dirent* ent = ::readdir(dir)) {
    const std::string_view name(ent->d_name);
    // Hidden entries are skipped, which also covers "." and "..".
    if (name.empty() || name[0] == '.' || name.size() < suffix.size()) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    out.push_back(join_path(folder, name));
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes callers that take the first match repeatable.
  text::sort_codepoint(out);
  return out;
}

}  // namespace trevok::formats
