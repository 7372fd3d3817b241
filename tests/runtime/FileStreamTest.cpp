// The streams the encoder writes into and the fault seam.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "runtime/Exceptions.h"
#include "runtime/FileStream.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/NamedRows.h"
#include "tests/support/TestPictures.h"

namespace mosaicer {
namespace {

using namespace mosaicer::testing;

// These tests watch the named temporary files, the way a file system without O_TMPFILE
// publishes; FileStreamAnonymous below covers the files without a name.
class FileStream : public ::testing::Test {
protected:
  // Every test here forces the named-temporary route and clears the seam's counters and armed
  // failures, so counts start at zero.
  void SetUp() override {
    FileSeam::UseNamedTemporaries(true);
    FileSeam::Reset();
  }
  // Restores the defaults, so later suites use anonymous temporaries and see no armed failure.
  void TearDown() override {
    FileSeam::UseNamedTemporaries(false);
    FileSeam::Reset();
  }
  TTempDir Dir;
};

// The 50 bytes written first show the truncation: afterwards the file holds only the 3 new bytes.
TEST_F(FileStream, CreatesTruncatesAndWrites) {
  const std::string path = Dir.File("f.bin");
  WriteBytes(path, std::vector<std::uint8_t>(50, 9));
  TFileStream file(path);
  EXPECT_EQ(file.Write("abc", 3), 3u);
  EXPECT_EQ(file.Write("", 0), 0u);
  EXPECT_TRUE(file.Close());
  EXPECT_TRUE(file.Close()) << "closing twice is harmless";
  EXPECT_EQ(ReadBytes(path), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(file.Write("d", 1), 0u) << "a closed stream stores nothing";
}

// FailCreateAt(2) fails only the second creation. The counter includes the failed attempt, so
// three constructions give 3.
TEST_F(FileStream, TheSeamFailsExactlyTheNthCall) {
  FileSeam::FailCreateAt(2, EACCES);
  TFileStream first(Dir.File("1"));
  EXPECT_THROW_MSG(TFileStream(Dir.File("2")), EFCreateError, "Cannot create file \"" + Dir.File("2") + "\". Permission denied");
  TFileStream third(Dir.File("3"));
  EXPECT_EQ(FileSeam::CreateCalls(), 3);

  // Write failures count from when they are armed: third's first write is call 1 and passes, and
  // its second is call 2 and fails with ENOSPC.
  FileSeam::FailWriteAt(2, ENOSPC);
  EXPECT_EQ(third.Write("ab", 2), 2u);
  EXPECT_EQ(third.Write("cd", 2), 0u);
  EXPECT_EQ(FileSeam::WriteCalls(), 2);
  // A stream with a hole in it is never published: no further write is tried.
  EXPECT_EQ(third.Write("ef", 2), 0u);
  EXPECT_EQ(FileSeam::WriteCalls(), 2);
  EXPECT_FALSE(third.Close());
  EXPECT_EQ(third.Error(), ENOSPC);
  EXPECT_FALSE(std::filesystem::exists(Dir.File("3")));
  // Re-arming at 1 makes fifth's write the failing call; sixth's write is the next call and goes
  // through.
  FileSeam::FailWriteAt(1, EIO);
  TFileStream fifth(Dir.File("5"));
  EXPECT_EQ(fifth.Write("ab", 2), 0u);
  TFileStream sixth(Dir.File("6"));
  EXPECT_EQ(sixth.Write("ab", 2), 2u) << "only the one call fails";
  EXPECT_TRUE(sixth.Close());

  // Arming with 0 and 0 disarms the seam, so fourth is created although a failure at the first
  // call had just been armed.
  FileSeam::FailCreateAt(1, EROFS);
  FileSeam::FailCreateAt(0, 0);
  TFileStream fourth(Dir.File("4"));  // turned off again
}

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names in folder that start with a dot: the writer's temporary files.
std::vector<std::string> HiddenIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.') names.push_back(name);
  }
  return names;
}

// The hold covers every change a handler could see half made: the temporary file's creation and
// record, and the publish with its count; the writes in between run unheld. A failed write ends
// the file's blocks.
TEST_F(FileStream, TheWritersHoldCoversTheRecordAndThePublishOnly) {
  // These are static so the captureless lambdas handed to SetWriterHook can reach them. They are
  // reset here because statics keep their values between runs.
  static int depth, holds;
  depth = holds = 0;
  // The first function opens a hold and counts it, and the second closes it; depth shows whether a
  // hold is still open at the checks below.
  SetWriterHook({[] { ++depth, ++holds; }, [] { --depth; }});
  {
    TFileStream file(Dir.File("held"));
    // Zero right after construction means the hold around creating the temporary was already
    // released, so writes run unheld.
    EXPECT_EQ(depth, 0);
    file.Write("x", 1);
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(depth, 0);
  }
  // With the last argument 1, "abc" goes out in three one-byte writes, which the write counts
  // below rely on.
  EXPECT_EQ(WriteWholeFile(Dir.File("whole"), "abc", TLinkPolicy::Replace, 1), 0);
  SetWriterHook({});
  EXPECT_EQ(ReadText(Dir.File("whole")), "abc");
  // Two files, each with one hold at creation and one at publish, give 4.
  EXPECT_EQ(holds, 4) << "a creation and a publish for each file";
  FileSeam::FailWriteAt(2, ENOSPC);
  EXPECT_EQ(WriteWholeFile(Dir.File("full"), "abc", TLinkPolicy::Replace, 1), ENOSPC);
  EXPECT_FALSE(std::filesystem::exists(Dir.File("full")));
  // That is 1 write for held and 3 for whole, then for full one written and one failed. The third
  // block is never tried, which gives 6.
  EXPECT_EQ(FileSeam::WriteCalls(), 6) << "four blocks before, then one written and one that failed, and no more";
}

TEST_F(FileStream, NothingShowsUnderTheNameUntilCloseThenNoTemporaryStays) {
  const std::string path = Dir.File("page.html");
  WriteBytes(path, {'o', 'l', 'd'});
  // Read before the stream exists, so the +1 below counts only this publish.
  const std::int64_t published = PublishedFiles();
  {
    TFileStream file(path);
    file.Write("new", 3);
    // Until Close, the new bytes live only in the temporary file, so readers of the name still see
    // the old content.
    EXPECT_EQ(ReadText(path), "old");
    const auto hidden = HiddenIn(Dir.Path());
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].rfind(".mosaicer-", 0), 0u) << hidden[0];
    // The temporary's name has a fixed length: the prefix, six varying characters and .tmp, 20
    // characters in all.
    EXPECT_EQ(hidden[0].size(), std::string(".mosaicer-XXXXXX.tmp").size()) << hidden[0];
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(PublishedFiles(), published + 1);
  }
  EXPECT_EQ(ReadText(path), "new");
  EXPECT_TRUE(HiddenIn(Dir.Path()).empty());
  EXPECT_EQ(FileSeam::CreateCalls(), 1) << "one creation per file, as before";
}

// Three ways a file can end unpublished: a write error, an explicit Discard, and an exception that
// destroys an open stream. None of them may touch the old file or leave a temporary behind.
TEST_F(FileStream, AFailureLeavesTheOldFileAndNoTemporary) {
  const std::string path = Dir.File("index.html");
  WriteBytes(path, {'o', 'l', 'd'});
  {
    FileSeam::FailWriteAt(1, ENOSPC);
    TFileStream file(path);
    EXPECT_EQ(file.Write("new", 3), 0u);
    EXPECT_FALSE(file.Close());
    EXPECT_EQ(file.Error(), ENOSPC);
  }
  {
    TFileStream file(path);
    file.Write("new", 3);
    file.Discard();
    EXPECT_FALSE(file.Close()) << "a discarded file is not published later";
  }
  try {
    TFileStream file(path);
    file.Write("new", 3);
    throw std::runtime_error("the work failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ReadText(path), "old");
  EXPECT_TRUE(HiddenIn(Dir.Path()).empty());

  // Armed at 1, only the first creation fails, with EROFS; the directory path then fails for real,
  // with EISDIR.
  FileSeam::FailCreateAt(1, EROFS);
  EXPECT_THROW_MSG(TFileStream{path}, EFCreateError, "Cannot create file \"" + path + "\". Read-only file system");
  EXPECT_THROW_MSG(TFileStream{Dir.Path()}, EFCreateError, "Cannot create file \"" + Dir.Path() + "\". Is a directory");
  EXPECT_EQ(ReadText(path), "old");
}

// Inherits the FileStream setup, so the named-temporary route is the one under test.
class FileStreamUmask : public FileStream, public ::testing::WithParamInterface<mode_t> {};

TEST_P(FileStreamUmask, PermissionsAreAPlainCreates) {
  const mode_t mask = GetParam();
  // umask is process-wide. The old mask is restored before any ASSERT, so a failure cannot leak it
  // into other tests.
  const mode_t old = ::umask(mask);
  const std::string path = Dir.File("mask" + std::to_string(mask));
  TFileStream file(path);
  file.Write("x", 1);
  const bool closed = file.Close();
  ::umask(old);
  ASSERT_TRUE(closed);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file must get what a plain creat with mode 0666 would: under umask 027 that is 0666 & ~027
  // = 0640.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "umask " << mask;
}

// Names each row by its mask in three octal digits, for example Umask022 and Umask000.
INSTANTIATE_TEST_SUITE_P(, FileStreamUmask, ::testing::Values(mode_t{022}, mode_t{027}, mode_t{0}),
                         [](const ::testing::TestParamInfo<mode_t>& row) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Umask%03o", static_cast<unsigned>(row.param));
                           return std::string(name);
                         });

// Under Replace a name we chose may hold anything a hostile user planted; it is replaced.
TEST_F(FileStream, ReplaceNeverWritesThroughWhatIsUnderTheName) {
  const std::string victim = Dir.File("victim.txt");
  WriteBytes(victim, {'v'});
  const std::string link = Dir.File("small-hjylfnpc.jpg");
  fs::create_symlink("victim.txt", link);
  const std::string hard = Dir.File("hard.jpg");
  fs::create_hard_link(victim, hard);
  const std::string fifo = Dir.File("fifo.jpg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string dangling = Dir.File("dangling.jpg");
  fs::create_symlink("nowhere/at/all", dangling);
  // Each entry under the name (a symlink, a second hard link, a FIFO and a dangling link) must end
  // up as a new regular file. Writing through any of them would change victim, block on the FIFO
  // or create the link's missing target.
  for (const std::string& path : {link, hard, fifo, dangling}) {
    TFileStream file(path);
    file.Write("jpeg", 4);
    ASSERT_TRUE(file.Close()) << path;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    EXPECT_EQ(ReadText(path), "jpeg") << path;
  }
  EXPECT_EQ(ReadText(victim), "v");
  // The link count is back to 1 because hard.jpg was replaced by a new file, not written through.
  EXPECT_EQ(fs::hard_link_count(victim), 1u);
  EXPECT_FALSE(fs::exists(Dir.File("nowhere")));
}

// Under Follow, the chain of links is resolved and only the final target is replaced; the links
// themselves stay.
TEST_F(FileStream, FollowKeepsTheLinkAndReplacesItsTarget) {
  fs::create_directory(Dir.File("dots"));
  const std::string target = Dir.File("dots/Crumb.conf");
  WriteBytes(target, {'o'});
  // Two hops, relative to each link's own folder.
  fs::create_symlink("dots/Crumb.conf", Dir.File("middle"));
  fs::create_symlink("middle", Dir.File("page.html"));
  TFileStream file(Dir.File("page.html"), TLinkPolicy::Follow);
  file.Write("new", 3);
  // The temporary is made in the target's folder, not in the folder holding the link.
  EXPECT_TRUE(HiddenIn(Dir.File("dots")).size() == 1) << "the temporary file is beside the target";
  ASSERT_TRUE(file.Close());
  EXPECT_TRUE(fs::is_symlink(Dir.File("page.html")));
  EXPECT_TRUE(fs::is_symlink(Dir.File("middle")));
  EXPECT_EQ(ReadText(target), "new");
  EXPECT_TRUE(HiddenIn(Dir.File("dots")).empty());

  // A link to a file not made yet makes it.
  fs::create_symlink("dots/later.html", Dir.File("later"));
  TFileStream later(Dir.File("later"), TLinkPolicy::Follow);
  later.Write("l", 1);
  ASSERT_TRUE(later.Close());
  EXPECT_TRUE(fs::is_symlink(Dir.File("later")));
  EXPECT_EQ(ReadText(Dir.File("dots/later.html")), "l");
}

// What is not a regular file is a stream the user pointed us at: written, never replaced.
TEST_F(FileStream, AFifoIsWrittenStraightAndStays) {
  const std::string fifo = Dir.File("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink("out.fifo", Dir.File("link"));
  for (const std::string& path : {fifo, Dir.File("link")}) {
    // The reader opens the FIFO on another thread, because opening a FIFO for writing blocks until
    // a reader has it open.
    auto reader = std::async(std::launch::async, [&fifo] { return ReadText(fifo); });
    TFileStream file(path, TLinkPolicy::Follow);
    // No temporary is made: the FIFO is opened and written directly.
    EXPECT_TRUE(HiddenIn(Dir.Path()).empty());
    file.Write("through", 7);
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(reader.get(), "through");
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
  EXPECT_TRUE(fs::is_symlink(Dir.File("link")));

  // A reader that went away: a write error, and the FIFO is left alone.
  const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  // A non-blocking read open lets the writer's open succeed. Closing it right after leaves the
  // FIFO with no reader, so the write fails with EPIPE, and SIGPIPE is ignored above so that
  // failure does not end the process.
  const int readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(readEnd, 0);
  TFileStream file(fifo, TLinkPolicy::Follow);
  ::close(readEnd);
  file.Write("lost", 4);
  EXPECT_FALSE(file.Close());
  EXPECT_EQ(file.Error(), EPIPE);
  std::signal(SIGPIPE, oldPipe);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// Only the newest pending temporary is tracked. The first call removes second's file and leaves
// first's; once second is discarded nothing is pending, so the next call removes nothing.
TEST_F(FileStream, ASignalHandlerRemovesTheFileBeingWritten) {
  TFileStream first(Dir.File("first"));
  TFileStream second(Dir.File("second"));
  ASSERT_EQ(HiddenIn(Dir.Path()).size(), 2u);
  RemovePendingTemporaryFile();
  const auto hidden = HiddenIn(Dir.Path());
  ASSERT_EQ(hidden.size(), 1u) << "only the newest one is pending";
  second.Discard();
  RemovePendingTemporaryFile();  // nothing pending: harmless
  EXPECT_EQ(HiddenIn(Dir.Path()).size(), 1u);
}

// Where the file system makes files without a name, nothing shows under any name until the
// file is whole, and a name of the longest length needs no room for a temporary one.
struct TAnonymousCase {
  const char* Name;
  std::string FileName;
  const char* Before;  // "file", "link" (a planted link to another file), or "" for none
  bool WriteFails;
  bool Named;  // the fallback with a named temporary, for the same case
};

class FileStreamAnonymous : public ::testing::TestWithParam<TAnonymousCase> {
protected:
  // Named picks, per row, between the anonymous route and the named-temporary route for the same
  // scenario.
  void SetUp() override {
    FileSeam::UseNamedTemporaries(GetParam().Named);
    FileSeam::Reset();
  }
  void TearDown() override {
    FileSeam::UseNamedTemporaries(false);
    FileSeam::Reset();
  }
  TTempDir Dir;
};

TEST_P(FileStreamAnonymous, PublishesWholeOrNotAtAll) {
  const TAnonymousCase& c = GetParam();
  const std::string path = Dir.File(c.FileName);
  WriteBytes(Dir.File("other"), {'o'});
  if (std::string(c.Before) == "file") WriteBytes(path, {'o', 'l', 'd'});
  if (std::string(c.Before) == "link") fs::create_symlink("other", path);
  if (c.WriteFails) FileSeam::FailWriteAt(1, ENOSPC);
  const std::int64_t published = PublishedFiles();
  {
    TFileStream file(path);
    file.Write("new", 3);
    if (!c.Named) {
      // Checked only without a named temporary, since a named one shows while writing.
      EXPECT_TRUE(HiddenIn(Dir.Path()).empty()) << "the file being written has no name";
    }
    // Close reports success exactly when no write failed.
    EXPECT_EQ(file.Close(), !c.WriteFails);
  }
  EXPECT_TRUE(HiddenIn(Dir.Path()).empty());
  EXPECT_EQ(ReadText(Dir.File("other")), "o") << "a planted link is never written through";
  EXPECT_EQ(PublishedFiles(), published + (c.WriteFails ? 0 : 1));
  if (c.WriteFails) {
    // After a failed write, the name holds only what was there before: an entry when Before was
    // file or link, and nothing otherwise.
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), std::string(c.Before) != "");
  } else {
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(ReadText(path), "new");
  }
  // One creation per file, even where an old file or a planted link was replaced.
  EXPECT_EQ(FileSeam::CreateCalls(), 1) << "one creation per file";
}

// 255 bytes is the usual per-component name limit on Linux file systems, so the temporary's name
// cannot be built by adding to this one.
const std::string kLongest(255, 'n');

INSTANTIATE_TEST_SUITE_P(
    , FileStreamAnonymous,
    ::testing::Values(TAnonymousCase{"NewName", "f.jpg", "", false, false},
                      TAnonymousCase{"ReplacesAFile", "f.jpg", "file", false, false},
                      TAnonymousCase{"ReplacesAPlantedLink", "f.jpg", "link", false, false},
                      TAnonymousCase{"FailedWriteKeepsTheOldFile", "f.jpg", "file", true, false},
                      TAnonymousCase{"FailedWriteMakesNothing", "f.jpg", "", true, false},
                      TAnonymousCase{"LongestName", kLongest, "", false, false},
                      TAnonymousCase{"LongestNameReplaced", kLongest, "file", false, false},
                      TAnonymousCase{"LongestNameNamedTemporary", kLongest, "", false, true},
                      TAnonymousCase{"LongestNameReplacedNamedTemporary", kLongest, "file", false, true}),
    testing::TRowName());

// The memory stream appends each write in order and hands the bytes back unchanged.
TEST_F(FileStream, MemoryStreamCollects) {
  TMemoryStream stream;
  stream.Write("xy", 2);
  stream.Write("z", 1);
  EXPECT_EQ(stream.Bytes(), (std::vector<std::uint8_t>{'x', 'y', 'z'}));
}

}  // namespace
}  // namespace mosaicer
