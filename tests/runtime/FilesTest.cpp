// The file-system helpers: opening only regular files for reading, paths, folders and the clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <vector>

#include "runtime/Exceptions.h"
#include "runtime/Files.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/TestPictures.h"

namespace mosaicer {
namespace {

using namespace mosaicer::testing;
namespace fs = std::filesystem;

// fcntl with F_GETFD fails with -1 on a number that names no open descriptor, so this checks
// whether the descriptor is still open without reading from it or changing it.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(PathParts, FolderKeepsItsSlashAndTheNameFollowsIt) {
  // Each row is a path, its expected folder and its expected name. The folder runs up to and
  // includes the last slash, so "a//b" keeps both slashes and "a/b/" leaves an empty name. With no
  // slash at all, the folder is empty and the whole path is the name.
  for (const auto& [path, folder, name] : std::vector<std::array<std::string, 3>>{
           {"photo.jpg", "", "photo.jpg"}, {"/photo.jpg", "/", "photo.jpg"}, {"a/b/c.d.jpg", "a/b/", "c.d.jpg"},
           {"a//b", "a//", "b"}, {"a/b/", "a/b/", ""}, {"", "", ""}, {".hidden", "", ".hidden"}}) {
    EXPECT_EQ(FolderOf(path), folder) << path;
    EXPECT_EQ(FileNameOf(path), name) << path;
  }
}

// One descriptor is passed through move construction and then move assignment. It must stay open
// until the inner block ends, when its last holder is destroyed.
TEST(FileHandle, ClosesOnceAndMovesOwnership) {
  TTempDir dir;
  WriteBytes(dir.File("f"), {1, 2, 3});
  // Declared outside the block so the number can still be checked after every handle in the block
  // is gone.
  int fd = -1;
  {
    TFileHandle first = OpenFileForReading(dir.File("f"));
    fd = first.Fd();
    ASSERT_TRUE(IsOpen(fd));
    TFileHandle second(std::move(first));
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Fd(), fd);
    // Default-constructed and empty, so the move assignment below has no old descriptor to close.
    TFileHandle third;
    third = std::move(second);
    EXPECT_FALSE(second.Valid());
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd)) << "closed when the last owner went";

  TFileHandle kept = OpenFileForReading(dir.File("f"));
  // Release hands back the descriptor and empties the handle. The Close that follows must
  // therefore leave that descriptor alone, and the test closes it itself.
  const int released = kept.Release();
  EXPECT_FALSE(kept.Valid());
  kept.Close();
  EXPECT_TRUE(IsOpen(released)) << "a released descriptor is the caller's";
  ::close(released);

  // Assigning over an open handle closes the old descriptor.
  TFileHandle a = OpenFileForReading(dir.File("f"));
  TFileHandle b = OpenFileForReading(dir.File("f"));
  // The old descriptor number is kept so the test can check it after the assignment closes it.
  const int old = a.Fd();
  a = std::move(b);
  EXPECT_FALSE(IsOpen(old));
  EXPECT_TRUE(a.Valid());
}

// Each test gets a fresh temporary folder that goes away with the fixture.
class OpenForReading : public ::testing::Test {
protected:
  TTempDir Dir;
};

TEST_F(OpenForReading, ARegularFileOrALinkToOneGivesItsSize) {
  WriteBytes(Dir.File("f.jpg"), std::vector<std::uint8_t>(1234, 7));
  // A relative link target is resolved against the link's own folder, so this link points at f.jpg
  // in Dir. The size read through it should be the target's 1234 bytes.
  fs::create_symlink("f.jpg", Dir.File("link.jpg"));
  for (const std::string& path : {Dir.File("f.jpg"), Dir.File("link.jpg")}) {
    // Starts at -1 so that a size left unwritten cannot pass as 0 or 1234.
    std::int64_t size = -1;
    const TFileHandle file = OpenFileForReading(path, &size);
    EXPECT_TRUE(file.Valid()) << path;
    EXPECT_EQ(size, 1234) << path;
  }
  WriteBytes(Dir.File("empty.jpg"), {});
  std::int64_t size = -1;
  EXPECT_TRUE(OpenFileForReading(Dir.File("empty.jpg"), &size).Valid());
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(OpenFileForReading(Dir.File("f.jpg")).Valid()) << "the size is optional";
}

// Every refusal is an EFOpenError. Its message is the quoted path, then ". ", then the system's
// text for the error.
TEST_F(OpenForReading, AnythingElseIsRefusedWithTheSystemsText) {
  const std::string missing = Dir.File("missing.jpg");
  EXPECT_THROW_MSG(OpenFileForReading(missing), EFOpenError, "Cannot open file \"" + missing + "\". No such file or directory");
  EXPECT_THROW_MSG(OpenFileForReading(Dir.Path()), EFOpenError, "Cannot open file \"" + Dir.Path() + "\". Is a directory");
  // The link exists but its target does not, so following it fails exactly as the missing file
  // did.
  fs::create_symlink("missing.jpg", Dir.File("dangling.jpg"));
  EXPECT_THROW_MSG(OpenFileForReading(Dir.File("dangling.jpg")), EFOpenError,
                   "Cannot open file \"" + Dir.File("dangling.jpg") + "\". No such file or directory");
  // A FIFO with no writer would block a plain open for ever.
  const std::string fifo = Dir.File("pipe.jpg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_THROW_MSG(OpenFileForReading(fifo), EFOpenError, "Cannot open file \"" + fifo + "\". Invalid argument");
  // The root user is not stopped by permission bits, so the mode-0 file can only be checked when
  // running as someone else.
  if (::geteuid() != 0) {
    WriteBytes(Dir.File("locked.jpg"), {1});
    ::chmod(Dir.File("locked.jpg").c_str(), 0);
    EXPECT_THROW_MSG(OpenFileForReading(Dir.File("locked.jpg")), EFOpenError,
                     "Cannot open file \"" + Dir.File("locked.jpg") + "\". Permission denied");
  }
}

// Run in a folder of the test's own, so the expected result is known.
class ExpandFileNameIn : public ::testing::Test {
protected:
  // Here is read back from the system rather than taken from Dir.Path(), so the expectations use
  // exactly the form the current folder reports.
  void SetUp() override {
    Old = fs::current_path();
    fs::current_path(Dir.Path());
    Here = fs::current_path().string();
  }
  // This runs before the members are destroyed, so the temporary folder is no longer the current
  // folder when it is removed.
  void TearDown() override { fs::current_path(Old); }
  TTempDir Dir;
  fs::path Old;
  std::string Here;
};

TEST_F(ExpandFileNameIn, ARelativePathIsJoinedToTheCurrentFolderAsWritten) {
  EXPECT_EQ(ExpandFileName("a.jpg"), Here + "/a.jpg");
  EXPECT_EQ(ExpandFileName("sub/a.jpg"), Here + "/sub/a.jpg");
  // Nothing is resolved or tidied, and the file need not exist.
  EXPECT_EQ(ExpandFileName("./x/../a.jpg"), Here + "/./x/../a.jpg");
  // An empty name gives the current folder followed by a lone slash.
  EXPECT_EQ(ExpandFileName(""), Here + "/");
}

TEST_F(ExpandFileNameIn, AnAbsolutePathIsKeptExactly) {
  EXPECT_EQ(ExpandFileName("/a/b.jpg"), "/a/b.jpg");
  // An absolute path keeps its double slash, its "." part and its trailing slash.
  EXPECT_EQ(ExpandFileName("//a/./b/"), "//a/./b/");
  EXPECT_EQ(ExpandFileName("/"), "/");
}

// DirectoryExists is true only for folders, including through a link. CreateDir makes a single
// level and returns false if the folder already exists or its parent is missing or is a file.
TEST(Folders, ExistAndCreate) {
  TTempDir dir;
  EXPECT_TRUE(DirectoryExists(dir.Path()));
  EXPECT_FALSE(DirectoryExists(dir.File("none")));
  WriteBytes(dir.File("plain"), {1});
  EXPECT_FALSE(DirectoryExists(dir.File("plain"))) << "a file is not a folder";
  EXPECT_TRUE(CreateDir(dir.File("new")));
  EXPECT_TRUE(DirectoryExists(dir.File("new")));
  fs::create_symlink("new", dir.File("link"));
  EXPECT_TRUE(DirectoryExists(dir.File("link"))) << "a link to a folder counts";
  EXPECT_FALSE(CreateDir(dir.File("new"))) << "already there";
  // The parent "a" does not exist, and the failed call must not create it either.
  EXPECT_FALSE(CreateDir(dir.File("a/b"))) << "one level only";
  EXPECT_FALSE(DirectoryExists(dir.File("a")));
  // Here the parent is a regular file, so no folder can be made under it.
  EXPECT_FALSE(CreateDir(dir.File("plain/sub")));
}

// Each of 1000 readings in a row must be at least the one before it. ASSERT stops at the first one
// that goes back.
TEST(Clock, NeverRunsBackwards) {
  std::uint64_t last = HighResolutionCounter();
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t now = HighResolutionCounter();
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
}  // namespace mosaicer
