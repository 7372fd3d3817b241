// The exception base that travels up to the window, and the runtime's own kinds, each with its
// fixed text; the picture formats and the division raise theirs from their own layers.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace mosaicer {

class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  Exception(const std::string& message, std::string detail)
      : std::runtime_error(message), FDetail(std::move(detail)) {}

  // A library's own explanation of a failure that has a code, or empty.
  const std::string& Detail() const { return FDetail; }

private:
  std::string FDetail;
};

// "Cannot open file "%s". %s"
class EFOpenError : public Exception {
public:
  EFOpenError(const std::string& path, int errorCode);
};

// "Cannot create file "%s". %s"
class EFCreateError : public Exception {
public:
  EFCreateError(const std::string& path, int errorCode);
};

// A large step that would take more memory than the process may still use, refused before it
// allocates; also an allocation that failed anyway.
class EOutOfMemory : public Exception {
public:
  using Exception::Exception;
};

// "Canvas does not allow drawing"
class EInvalidOperation : public Exception {
public:
  EInvalidOperation();
  using Exception::Exception;
};

inline constexpr const char* kAllocateDIBText = "Can't allocate the DIB handle";

// The operating system's text for an error number.
std::string SysErrorMessage(int errorCode);

// The text a message box or the command-line tool shows for a failure: the message, with "."
// appended when its last character sorts after ".".
std::string MessageForDisplay(const std::string& message);

}  // namespace mosaicer
