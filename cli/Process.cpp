/*
 * Runs the command-line tool as a process: it ignores SIGPIPE and SIGXFSZ, catches SIGINT, SIGTERM
 * and SIGHUP, and sends standard output through a buffer that keeps its first write error. The
 * writer hook holds those signals back while the writer runs, with nested holds per thread. On a
 * signal the handler removes the pending temporary file, reports progress if a TFragmentCount is
 * alive, and exits with 128 plus the signal number. A failed standard output turns exit code 0
 * into 1.
 */
#include "cli/Process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <streambuf>

#include "cli/Cli.h"
#include "runtime/Exceptions.h"
#include "runtime/FileStream.h"
#include "runtime/Files.h"

namespace mosaicer {

namespace {

// Read by the signal handler, so plain lock-free atomics.
std::atomic<std::int64_t> CountBase{0};
// -1 means no TFragmentCount is alive, so the handler prints no count.
std::atomic<std::int32_t> CountTotal{-1};
std::atomic<bool> CountNewline{false};

// Appends the decimal digits of value to buffer at pos; async-signal-safe.
void AppendNumber(char* buffer, std::size_t& pos, std::int64_t value) {
  char digits[24];
  std::size_t n = 0;
  // A do-while, so a value of 0 still writes the digit "0"; 24 places hold the 19 digits of any
  // non-negative int64.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) buffer[pos++] = digits[--n];
}

void AppendText(char* buffer, std::size_t& pos, const char* text) {
  while (*text) buffer[pos++] = *text++;
}

// The termination signals: caught, and held back from a thread while the writer changes what
// the handler reads; holds nest.
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kTerminationSignals) sigaddset(&set, s);
  return set;
}

thread_local int HeldDepth = 0;
thread_local sigset_t HeldPrevious;

void HoldTermination() {
  // Only the outermost hold blocks the signals and saves the mask; inner holds just count.
  if (HeldDepth++ > 0) return;
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, &HeldPrevious);
}

void ReleaseTermination() {
  if (--HeldDepth > 0) return;
  // The last release restores the mask saved by the first hold, so a signal that arrived meanwhile
  // is delivered then.
  pthread_sigmask(SIG_SETMASK, &HeldPrevious, nullptr);
}

extern "C" void OnTermination(int signal) {
  RemovePendingTemporaryFile();
  const std::int32_t total = CountTotal.load();
  if (total >= 0) {
    // Fragments published since the count began: with a base of 10, PublishedFiles() at 25 and a
    // total of 12, 15 is capped to 12.
    std::int64_t written = PublishedFiles() - CountBase.load();
    if (written > total) written = total;  // the HTML file is published after the fragments
    char message[128];
    std::size_t pos = 0;
    if (CountNewline.load()) AppendText(message, pos, "\n");
    AppendText(message, pos, "Interrupted: ");
    AppendNumber(message, pos, written);
    AppendText(message, pos, " of ");
    AppendNumber(message, pos, total);
    AppendText(message, pos, " fragments were written\n");
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message, pos);
  }
  ::_exit(128 + signal);
}

// Standard output straight on its descriptor, keeping the first failure's code, which a
// std::ostream forgets.
class TOutputBuffer : public std::streambuf {
public:
  explicit TOutputBuffer(int fd) : FFd(fd) { setp(FBuffer, FBuffer + sizeof FBuffer); }
  int Error() const { return FError; }

protected:
  // After sync the buffer is empty again, so c always fits in it.
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override {
    std::size_t done = 0;
    // After the first failure nothing more is written, but the buffer is still reset, so output
    // goes on being taken and dropped.
    if (FError == 0) FError = WriteAll(FFd, pbase(), static_cast<std::size_t>(pptr() - pbase()), done);
    setp(FBuffer, FBuffer + sizeof FBuffer);
    return FError == 0 ? 0 : -1;
  }

private:
  int FFd;
  int FError = 0;
  char FBuffer[65536];
};

}  // namespace

TFragmentCount::TFragmentCount(std::int32_t total, bool afterProgressLine) {
  // The total is stored last, because the handler reads the base and newline flag only once it
  // sees a total of 0 or more.
  CountNewline.store(afterProgressLine);
  CountBase.store(PublishedFiles());
  CountTotal.store(total);
}

TFragmentCount::~TFragmentCount() { CountTotal.store(-1); }

int RunProcess(const std::vector<std::string>& args) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  SetWriterHook({HoldTermination, ReleaseTermination});
  struct sigaction action {};
  action.sa_handler = OnTermination;
  // A second termination signal stays blocked while the handler runs, so the handler is never
  // re-entered.
  action.sa_mask = TerminationSignals();
  for (const int s : kTerminationSignals) sigaction(s, &action, nullptr);

  std::ios::sync_with_stdio(false);
  TOutputBuffer buffer(STDOUT_FILENO);
  std::ostream out(&buffer);
  int code = RunCli(args, out, std::cerr, isatty(STDERR_FILENO) == 1);
  out.flush();
  if (buffer.Error() != 0) {
    std::cerr << MessageForDisplay("Cannot write to standard output. " + SysErrorMessage(buffer.Error())) << "\n";
    if (code == 0) code = 1;
  }
  return code;
}

}  // namespace mosaicer
