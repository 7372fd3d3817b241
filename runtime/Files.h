// Thin file-system helpers over POSIX calls.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace mosaicer {

// An open file descriptor, closed when it goes out of scope.
class TFileHandle {
public:
  TFileHandle() = default;
  explicit TFileHandle(int fd) : FFd(fd) {}
  ~TFileHandle();
  TFileHandle(TFileHandle&& other) noexcept : FFd(other.FFd) { other.FFd = -1; }
  TFileHandle& operator=(TFileHandle&& other) noexcept;
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;

  int Fd() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  void Close();
  // Gives up ownership: returns the descriptor and leaves this handle empty.
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }

private:
  int FFd = -1;
};

// Opens a regular file for reading. Anything else (a missing file, a directory, a device, a
// pipe) fails with EFOpenError and the system's text. Never blocks on a pipe.
TFileHandle OpenFileForReading(const std::string& path, std::int64_t* size = nullptr);

// read(2), tried again while a signal interrupts it.
ssize_t ReadRetrying(int fd, void* buffer, std::size_t count);

// Writes all count bytes with write (the system call unless a test seam stands in), tried again
// while a signal interrupts it. Returns 0, or the failing call's error code (EIO for a call that
// wrote nothing); done counts the bytes written.
int WriteAll(int fd, const void* data, std::size_t count, std::size_t& done,
             ssize_t (*write)(int, const void*, std::size_t) = ::write);

// The folder part of path up to and with its last "/" (empty for a bare name), and the name
// after it.
std::string FolderOf(const std::string& path);
std::string FileNameOf(const std::string& path);

// The path made absolute against the current directory, without touching the file system
// beyond asking for the current directory.
std::string ExpandFileName(const std::string& path);

// True if path names an existing directory (or a link to one).
bool DirectoryExists(const std::string& path);

// Creates one directory level; false if it could not be created.
bool CreateDir(const std::string& path);

// A reading of a high-resolution clock that differs from run to run.
std::uint64_t HighResolutionCounter();

}  // namespace mosaicer
