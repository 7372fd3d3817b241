/*
 * Wraps POSIX descriptors and calls. TFileHandle owns one descriptor and closes it when destroyed
 * or move-assigned over, and OpenFileForReading returns such a handle only for a regular file. The
 * read and write helpers retry after a signal interrupts them, and the rest split or absolutise
 * paths, test and create folders, and read a monotonic clock.
 */
#include "runtime/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "runtime/Exceptions.h"

namespace mosaicer {

TFileHandle::~TFileHandle() { Close(); }

TFileHandle& TFileHandle::operator=(TFileHandle&& other) noexcept {
  // Without this guard, a self-move would close the very descriptor it is about to keep.
  if (this != &other) {
    Close();
    FFd = other.FFd;
    other.FFd = -1;
  }
  return *this;
}

void TFileHandle::Close() {
  if (FFd >= 0) ::close(FFd);
  // Resetting to -1 turns a second Close, or the destructor after it, into a no-op.
  FFd = -1;
}

TFileHandle OpenFileForReading(const std::string& path, std::int64_t* size) {
  // O_NONBLOCK keeps a FIFO named like a picture from hanging the open; it has no effect on
  // regular files.
  TFileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.Valid()) throw EFOpenError(path, errno);
  struct stat st {};
  if (::fstat(file.Fd(), &st) != 0) throw EFOpenError(path, errno);
  // A directory gets EISDIR and every other non-regular kind gets EINVAL, so the two messages
  // differ.
  if (S_ISDIR(st.st_mode)) throw EFOpenError(path, EISDIR);
  if (!S_ISREG(st.st_mode)) throw EFOpenError(path, EINVAL);
  // The size is stored only when the caller asks for it.
  if (size) *size = st.st_size;
  return file;
}

ssize_t ReadRetrying(int fd, void* buffer, std::size_t count) {
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

int WriteAll(int fd, const void* data, std::size_t count, std::size_t& done,
             ssize_t (*write)(int, const void*, std::size_t)) {
  const auto* bytes = static_cast<const char*>(data);
  done = 0;
  while (done < count) {
    const ssize_t n = write(fd, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // A call that wrote 0 bytes would otherwise loop forever, so it ends the loop as EIO.
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// With no slash, npos + 1 wraps to 0, so "b.jpg" comes back whole; "a/b.jpg" gives "b.jpg".
std::string FileNameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string ExpandFileName(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char buffer[PATH_MAX];
  // If the current directory cannot be read, the relative path is returned unchanged.
  if (!::getcwd(buffer, sizeof buffer)) return path;
  std::string result = buffer;
  // This guards the root directory, whose name already ends in a slash.
  if (result.back() != '/') result += '/';
  return result + path;
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDir(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

std::uint64_t HighResolutionCounter() {
  timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace mosaicer
