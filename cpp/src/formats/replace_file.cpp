#include "trevok/formats/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "trevok/errors.h"

namespace trevok::formats {

namespace {

[[noreturn]] void throw_os_error(int err, const std::string& path) {
  throw OSError(err, std::strerror(err), path);
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  std::string folder = path.substr(0, slash);
  // os.path.dirname keeps a root of slashes whole.
  if (folder.find_first_not_of('/') == std::string::npos) return path.substr(0, slash + 1);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void make_folders(const std::string& path) {
  if (path.empty() || is_folder(path)) return;
  const std::string parent = folder_of(path);
  if (!parent.empty() && parent != path) make_folders(parent);
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    if (err == EEXIST && is_folder(path)) return;
    throw_os_error(err, path);
  }
}

void write_file_replacing(const std::string& path, std::string_view data) {
  const std::string folder = folder_of(path);
  make_folders(folder);
  const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  static std::atomic<unsigned> counter{0};
  std::string partial;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.partial", static_cast<long>(::getpid()), counter++);
    partial = (folder.empty() ? std::string() : folder + (folder.back() == '/' ? "" : "/")) + "." + base + suffix;
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt > 100)) throw_os_error(errno, path);
  }
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(partial.c_str());
    throw_os_error(err, path);
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(partial.c_str());
    throw_os_error(err, path);
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(partial.c_str());
    throw_os_error(err, path);
  }
}

}  // namespace trevok::formats
