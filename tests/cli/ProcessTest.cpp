// mosaicer-cli as a process: termination signals during a save, file-size limits, a full disk,
// standard output that cannot be written, and the files --html and --out name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "cli/Cli.h"
#include "cli/Process.h"
#include "runtime/FileStream.h"
#include "tests/support/TestPictures.h"

namespace mosaicer {
namespace {

namespace fs = std::filesystem;
using namespace mosaicer::testing;

// Runs the tool as a forked child through RunProcess, or in this process through RunCli, and
// checks what it leaves behind when a save is stopped or cannot write. StartTool forks, points
// standard output at a given descriptor and standard error at a file, runs an optional prepare
// step in the child (slowed writes, a file-size limit, a private tmpfs, a full standard output)
// and exits with the tool's code, which WaitFor collects. Tests that stop a save first make a
// complete save with the same seed, so fragment names match and every file left under a final name
// can be compared byte for byte with its complete counterpart. List splits an output folder into
// final names and dot-prefixed temporaries, and FileSeam is reset around every test.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Final names and hidden temporary files in a folder.
struct TListing {
  std::vector<std::string> Final, Hidden;
};

// Gives empty lists for a folder that does not exist yet, as when a save was stopped before making
// it; names from a directory iterator are never empty, so front() always has a character to test.
TListing List(const std::string& folder) {
  TListing l;
  if (!fs::exists(folder)) return l;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    (name.front() == '.' ? l.Hidden : l.Final).push_back(name);
  }
  return l;
}

// Forks a child that runs the tool as main does, with standard output on outFd and standard
// error into errPath; prepare runs in the child first.
pid_t StartTool(const std::vector<std::string>& args, int outFd, const std::string& errPath,
                const std::function<void()>& prepare = {}) {
  // In the parent, fork returns the child's pid (or -1 if it failed) and this returns it at once;
  // only the child, which sees 0, goes on.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Exit code 99 marks a child that could not set up its output before the tool ran; _exit leaves
  // the process without running exit handlers or flushing streams copied from the test process.
  if (err < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(99);
  // prepare runs after the redirection and before the tool, so whatever it changes (seam settings,
  // limits, mounts, standard output) holds for this child alone.
  if (prepare) prepare();
  ::_exit(RunProcess(args));
}

// Retries waitpid when a signal interrupts it and returns the raw status for the WIFEXITED and
// WIFSIGNALED checks; any other waitpid failure leaves the status at 0.
int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class Process : public ::testing::Test {
protected:
  void SetUp() override {
    // Reset here and in TearDown so a seam setting made by one test cannot reach the next.
    FileSeam::Reset();
    Picture = Dir.File("photo.jpg");
    WriteJPEG(Picture, PhotoLike(1200, 800, 4));
    OutFile = Dir.File("stdout");
    // The children's standard output goes to this file, so a test can read afterwards whether any
    // HTML was printed.
    Out = ::open(OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(Out, 0);
  }
  void TearDown() override {
    ::close(Out);
    FileSeam::Reset();
  }
  // A save of the same picture, division and names, made whole in this process.
  void SaveComplete(const std::string& chunks) {
    std::ostringstream out, err;
    // Seed 5 and the same chunk count as the child's save give the same division and names, so
    // Dir/complete holds the reference bytes for each name.
    ASSERT_EQ(RunCli({"save", Picture, "--chunks", chunks, "--seed", "5", "--out", Dir.File("complete")}, out, err), 0);
  }
  // Every file under a final name is the complete save's file and decodes.
  void ExpectEveryFinalNameComplete(const TListing& listing) {
    for (const std::string& name : listing.Final) {
      const auto bytes = ReadBytes(Dir.File("out/" + name));
      EXPECT_EQ(bytes, ReadBytes(Dir.File("complete/" + name))) << name;
      EXPECT_NO_THROW(DecodeReferenceRGB(bytes)) << name;
    }
  }
  // Starts a slow save of 48 chunks and returns once a few fragments are in place.
  pid_t StartSlowSave() {
    // The slowing is set inside prepare, so only the child's writes are slowed and the test
    // process's own saves run at full speed.
    const pid_t pid = StartTool({"save", Picture, "--chunks", "48", "--seed", "5", "--out", Dir.File("out")}, Out,
                                Dir.File("stderr"), [] { FileSeam::SlowWritesBy(20000); });
    // Polls every 2 ms until three fragments have final names or 60 seconds pass; on a timeout it
    // returns anyway and the count checks in the test report the shortfall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (List(Dir.File("out")).Final.size() < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pid;
  }
  TTempDir Dir;
  std::string Picture, OutFile;
  int Out = -1;
};

class ProcessSignal : public Process, public ::testing::WithParamInterface<int> {};

TEST_P(ProcessSignal, RemovesTheTemporaryFileSaysHowFarItGotAndExits128PlusTheSignal) {
  SaveComplete("48");
  const pid_t pid = StartSlowSave();
  // The signal arrives while the slowed save is still writing, after at least three fragments are
  // complete.
  ASSERT_EQ(::kill(pid, GetParam()), 0);
  const int status = WaitFor(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "died of signal " << WTERMSIG(status);
  // The tool must end by exiting with 128 plus the signal number, the shell convention; SIGTERM,
  // signal 15, gives 143.
  EXPECT_EQ(WEXITSTATUS(status), 128 + GetParam());
  const TListing listing = List(Dir.File("out"));
  EXPECT_GE(listing.Final.size(), 3u);
  EXPECT_LT(listing.Final.size(), 48u) << "the save was meant to be stopped part way";
  // gtest evaluates the streamed message only when the check fails, so front() is reached only
  // with at least one hidden file.
  EXPECT_TRUE(listing.Hidden.empty()) << listing.Hidden.front();
  // The reported count must equal the number of final names, so no fragment counted as written is
  // missing and none is left uncounted.
  EXPECT_EQ(ReadText(Dir.File("stderr")),
            "Interrupted: " + std::to_string(listing.Final.size()) + " of 48 fragments were written\n");
  EXPECT_EQ(ReadText(OutFile), "") << "no HTML for a save that did not finish";
  ExpectEveryFinalNameComplete(listing);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProcessSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& row) {
                           return std::string(row.param == SIGINT ? "SIGINT" : row.param == SIGTERM ? "SIGTERM" : "SIGHUP");
                         });

// SIGKILL cannot be caught, so the tool gets no chance to clean up; the test checks what its way
// of writing leaves behind on its own.
TEST_F(Process, AKillLeavesOnlyCompleteFilesAndAtMostOneTemporary) {
  SaveComplete("48");
  const pid_t pid = StartSlowSave();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const int status = WaitFor(pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const TListing listing = List(Dir.File("out"));
  EXPECT_GE(listing.Final.size(), 3u);
  // Where the file system makes files without a name, nothing at all stays; elsewhere at most
  // the one named temporary file.
  const int probe = ::open(Dir.Path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  EXPECT_LE(listing.Hidden.size(), probe >= 0 ? 0u : 1u);
  if (probe >= 0) ::close(probe);
  // A temporary that does stay must carry the tool's ".mosaicer-" prefix, so it can be told apart
  // from other hidden files.
  for (const std::string& name : listing.Hidden) EXPECT_EQ(name.rfind(".mosaicer-", 0), 0u) << name;
  ExpectEveryFinalNameComplete(listing);
}

TEST_F(Process, AFileSizeLimitIsAWriteErrorWithAMessage) {
  SaveComplete("12");
  std::size_t largest = 0;
  for (const std::string& name : List(Dir.File("complete")).Final)
    largest = std::max<std::size_t>(largest, ReadBytes(Dir.File("complete/" + name)).size());
  const pid_t pid = StartTool({"save", Picture, "--chunks", "12", "--seed", "5", "--out", Dir.File("out")}, Out,
                              Dir.File("stderr"), [largest] {
                                // Half the largest fragment's size as both soft and hard limit, so
                                // at least that fragment cannot be written in full.
                                const rlimit limit{static_cast<rlim_t>(largest / 2), static_cast<rlim_t>(largest / 2)};
                                ::setrlimit(RLIMIT_FSIZE, &limit);
                              });
  const int status = WaitFor(pid);
  // prepare leaves SIGXFSZ at its default action, so a normal exit, and not death by that signal,
  // is part of what is checked.
  ASSERT_TRUE(WIFEXITED(status)) << "died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadText(Dir.File("stderr")), "Output file write error --- out of disk space?.\n");
  const TListing listing = List(Dir.File("out"));
  EXPECT_LT(listing.Final.size(), 12u);
  // The fragment that hit the limit leaves no temporary file behind.
  EXPECT_TRUE(listing.Hidden.empty());
  ExpectEveryFinalNameComplete(listing);
}

// Every command's standard output is checked to the end, the HTML of a save above all: it is the
// only record of the random names.
TEST_F(Process, StandardOutputThatCannotBeWrittenExits1) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"info", Picture},
           {"divide", "--size", "400x300", "--chunks", "16"},
           {"save", Picture, "--chunks", "4", "--out", Dir.File("out")},
           {"--help"},
       }) {
    int pipe[2];
    // With O_CLOEXEC the pipe ends are not inherited across an exec; the forked child still
    // receives them and uses the write end as standard output.
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ::close(pipe[0]);  // the reader is gone before anything is written
    // Writing to a pipe with no reader fails with EPIPE and raises SIGPIPE, so the exit-status
    // check also covers a tool that would die of that signal.
    const int status = WaitFor(StartTool(args, pipe[1], Dir.File("stderr")));
    ::close(pipe[1]);
    ASSERT_TRUE(WIFEXITED(status)) << args[0] << " died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << args[0];
    EXPECT_EQ(ReadText(Dir.File("stderr")), "Cannot write to standard output. Broken pipe.\n") << args[0];
  }
  // The save wrote all four fragments before its HTML failed, so only the HTML is lost, and the
  // exit code says so.
  EXPECT_EQ(List(Dir.File("out")).Final.size(), 4u) << "the fragments themselves were written";
}

// A real full disk: a tiny tmpfs in a mount namespace of the child's own.
TEST_F(Process, AFullDisk) {
  const std::string tiny = Dir.File("tiny");
  fs::create_directory(tiny);
  const auto mountTiny = [tiny] {
    // Making / private, recursively, keeps the tmpfs mount from propagating to the test's
    // namespace; 77 reports that unshare or a mount was refused.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", tiny.c_str(), "tmpfs", 0, "size=64k") != 0)
      ::_exit(77);
  };
  int status = WaitFor(StartTool({"save", Picture, "--chunks", "4", "--seed", "5", "--out", tiny + "/out"}, Out,
                                 Dir.File("stderr"), mountTiny));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this machine does not let a test mount a private tmpfs";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadText(Dir.File("stderr")), "Output file write error --- out of disk space?.\n");
  // The tmpfs covered tiny only in the child's namespace, so the test process sees the directory
  // it created, still empty.
  EXPECT_TRUE(fs::is_empty(tiny)) << "the mount and all it held were the child's alone";

  // Standard output on the full disk: the HTML is not lost silently.
  status = WaitFor(StartTool({"divide", "--size", "4000x4000", "--chunks", "4096"}, Out, Dir.File("stderr"), [&] {
    // Fills the 64k tmpfs with 4096-byte blocks of zeros until a write fails, then opens a new
    // file there as standard output, so the long HTML of a 4096-chunk division has no room at all.
    mountTiny();
    const int fill = ::open((tiny + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::vector<char> zeros(4096);
    while (::write(fill, zeros.data(), zeros.size()) > 0) {
    }
    const int full = ::open((tiny + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(full, STDOUT_FILENO);
  }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadText(Dir.File("stderr")), "Cannot write to standard output. No space left on device.\n");
}

struct TRun {
  int Code;
  std::string Out, Err;
};

// Runs the tool in the test process, so RandomState and the FileSeam settings made by the test
// apply to it directly.
TRun RunTool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = RunCli(args, out, err);
  return {code, out.str(), err.str()};
}

TEST_F(Process, HtmlFollowsALinkAndAFailedWriteKeepsTheOldPage) {
  fs::create_directory(Dir.File("site"));
  WriteBytes(Dir.File("site/index.html"), {'o', 'l', 'd'});
  // A relative link target is resolved against the link's own folder, so page.html points to
  // site/index.html inside Dir.
  fs::create_symlink("site/index.html", Dir.File("page.html"));
  TRun r = RunTool({"save", Picture, "--chunks", "4", "--seed", "5", "--out", Dir.File("out"), "--html", Dir.File("page.html")});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // The write goes through the link to its target; the link itself stays a link.
  EXPECT_TRUE(fs::is_symlink(Dir.File("page.html")));
  const std::string html = ReadText(Dir.File("site/index.html"));
  EXPECT_EQ(html.rfind("<table", 0), 0u);
  EXPECT_EQ(html.back(), '\n');

  // The page is the last file of the save and takes one write.
  const std::string page = Dir.File("site/index.html");
  WriteBytes(page, {'o', 'l', 'd'});
  FileSeam::Reset();
  ASSERT_EQ(RunTool({"save", Picture, "--chunks", "4", "--seed", "5", "--out", Dir.File("out2"), "--html", page}).Code, 0);
  // A full save's write count; since the page is the last file and takes a single write, call
  // number `writes` is the page's write.
  const int writes = FileSeam::WriteCalls();
  WriteBytes(page, {'o', 'l', 'd'});
  FileSeam::Reset();
  FileSeam::FailWriteAt(writes, ENOSPC);
  r = RunTool({"save", Picture, "--chunks", "4", "--seed", "5", "--out", Dir.File("out3"), "--html", page});
  EXPECT_EQ(r.Code, 1);
  // The failure is reported, exit code 1, and the HTML goes to standard output instead of being
  // dropped.
  EXPECT_EQ(r.Err, "Cannot write file \"" + page + "\". No space left on device.\nThe HTML is printed on standard output instead.\n");
  EXPECT_EQ(r.Out.rfind("<table", 0), 0u) << "the only record of the names is not lost";
  // The failed write left the page's old contents in place and no temporary beside it.
  EXPECT_EQ(ReadText(page), "old");
  EXPECT_TRUE(List(Dir.File("site")).Hidden.empty());
  // The fragments, written before the page, all stay.
  EXPECT_EQ(List(Dir.File("out3")).Final.size(), 4u);
}

TEST_F(Process, HtmlIntoAFifoIsWrittenStraight) {
  const std::string fifo = Dir.File("html.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Opening a FIFO for reading blocks until a writer opens it, so the reader runs on its own
  // thread and returns once the tool closes its end.
  auto reader = std::async(std::launch::async, [&fifo] { return ReadText(fifo); });
  const TRun r = RunTool({"save", Picture, "--chunks", "4", "--seed", "5", "--out", Dir.File("out"), "--html", fifo});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const std::string html = reader.get();
  EXPECT_EQ(html.rfind("<table", 0), 0u);
  EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 1);
  // The FIFO is written in place, not swapped for a renamed regular file, so the reader receives
  // the HTML.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(List(Dir.Path()).Hidden.empty());
}

TEST_F(Process, AFailedPreviewKeepsTheOldPicture) {
  const std::string png = Dir.File("box.png");
  WriteBytes(png, {'o', 'l', 'd'});
  // The preview's first write fails; the preview has one output file.
  FileSeam::FailWriteAt(1, ENOSPC);
  const TRun r = RunTool({"preview", Picture, "--out", png});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "Cannot write file \"" + png + "\". No space left on device.\n");
  EXPECT_EQ(ReadText(png), "old");
  EXPECT_TRUE(List(Dir.Path()).Hidden.empty());
  FileSeam::Reset();
  ASSERT_EQ(RunTool({"preview", Picture, "--out", png}).Code, 0);
  // Bytes 1 to 3 of a PNG file's signature spell "PNG", so the second, successful run replaced the
  // old contents.
  EXPECT_EQ(ReadText(png).substr(1, 3), "PNG");
}

}  // namespace
}  // namespace mosaicer
