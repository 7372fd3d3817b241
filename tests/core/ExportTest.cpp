// Saving the fragments: names, the HTML, the folder rules, refusals and failures part way (the
// whole picture put back together from the files is join's test).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <set>
#include <unordered_set>

#include "core/MCImage.h"
#include "runtime/Exceptions.h"
#include "runtime/FileStream.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/NamedRows.h"
#include "tests/support/TestPictures.h"

namespace mosaicer {
namespace {

using namespace mosaicer::testing;
namespace fs = std::filesystem;

// Drives TMCImage::SaveFragments directly and checks the names it draws, the HTML it returns,
// where the files land, what it refuses before touching anything, and what remains when a save
// stops part way. Names are checked against TPlainNames, a separate copy of the generator over
// RandomState, so setting RandomState before a save fixes every name the save will draw. The
// Export fixture loads a small JPEG and either divides it from a seed (Divide) or lays down one
// band of given widths (Band). ExportFailure adds a complete one-thread save whose bytes per cell
// are the reference for saves broken by the FileSeam, a file-size limit, a cell too wide to
// encode, a throwing progress callback or files planted under the names.
TSaveOptions OnThreads(std::int32_t threads) {
  TSaveOptions options;
  options.EncodeThreads = threads;
  return options;
}

// A save with the default settings on the given number of encoding threads; the HTML it gave.
std::string Save(TMCImage& image, const std::string& prefix, const std::string& folder, std::int32_t threads = 0) {
  // Passes no progress callback and returns the HTML that SaveFragments filled in.
  std::string html;
  image.SaveFragments(prefix, folder, html, {}, OnThreads(threads));
  return html;
}

// The generator and the name alphabet written out plainly, independent of the code under test.
struct TPlainNames {
  // Advances once per character; tests compare it with RandomState afterwards to prove the code
  // under test made exactly as many draws.
  std::uint32_t State;
  std::string Next(int length = 8) {
    std::string name;
    for (int i = 0; i < length; ++i) {
      // Unsigned arithmetic wraps, so each step is taken modulo 2^32.
      State = State * 134775813u + 1u;
      // (36 * State) >> 32 maps the state onto 0..35 by its top bits: State 0x80000000 gives 36 *
      // 2^31 >> 32 = 18, the letter 's', and the largest state gives 35, the digit '9'.
      name += "abcdefghijklmnopqrstuvwxyz0123456789"[(36ull * State) >> 32];
    }
    return name;
  }
};

// Sorted so that listings of two saves compare equal whatever order the directory returns; a
// missing folder gives an empty list.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Row by row and cell by cell, the order in which the name test expects the names to be drawn.
std::vector<const TMCCell*> AllCells(const TMCImage& image) {
  std::vector<const TMCCell*> cells;
  for (std::int32_t i = 0; i < image.Breakup.RowCount(); ++i)
    for (std::int32_t j = 0; j < image.Breakup.Rows(i).CellCount(); ++j) cells.push_back(&image.Breakup.Rows(i).Cells(j));
  return cells;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search restarts one character past each match, so overlapping occurrences are each
  // counted.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs the body with the current directory set to folder.
void InDirectory(const std::string& folder, const std::function<void()>& body) {
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  // The previous current folder is restored whether body returns or throws, so a failing test does
  // not move the ones after it.
  try {
    body();
  } catch (...) {
    fs::current_path(before);
    throw;
  }
  fs::current_path(before);
}

class Export : public ::testing::Test {
protected:
  void SetUp() override {
    FileSeam::Reset();
    Picture = Dir.File("photo.jpg");
    // A 300x200 picture, the size the cell-fit messages below quote.
    WriteJPEG(Picture, PhotoLike(300, 200), {.Quality = 95});
    Image.LoadFromFile(Picture);
  }
  void TearDown() override { FileSeam::Reset(); }
  void Divide(std::int32_t chunks, std::uint32_t seed = 7) {
    // Seeding RandomState before MakeBreakup makes the division repeatable.
    RandomState = seed;
    Image.MakeBreakup(chunks);
  }
  // One band of cells with the given widths, over the whole picture height.
  void Band(const std::vector<std::int32_t>& widths) {
    // Replaces any division with one row; each cell starts where the previous one ended, and
    // nothing checks that the widths add up to the picture width.
    Image.Breakup.Clear();
    TMCRow& row = Image.Breakup.Rows(Image.Breakup.AddRow());
    row.Height = Image.ImageHeight;
    std::int32_t left = 0;
    for (const std::int32_t w : widths) {
      TMCCell& c = row.Cells(row.AddCell());
      // The file name stays empty until a save assigns one.
      c = {left, 0, w, row.Height, ""};
      left += w;
    }
  }
  TTempDir Dir;
  std::string Picture;
  TMCImage Image;
};

TEST(RandomName, EightDrawsPerNameAndAWholeNewNameOnARepeat) {
  RandomState = 123456789;
  TPlainNames plain{123456789};
  const std::string first = plain.Next();
  // With no used names the first eight draws are the name, and the generator ends exactly where
  // the plain copy does.
  EXPECT_EQ(RandomName(8, {}), first);
  EXPECT_EQ(RandomState, plain.State);

  // Resetting only RandomState lets the second draw of the same state collide with first, which is
  // in the used set.
  RandomState = 123456789;
  const std::string second = plain.Next();
  EXPECT_EQ(RandomName(8, {"zzzzzzzz", first}), second) << "the first draw is used, so all eight are drawn again";
  EXPECT_EQ(RandomState, plain.State);

  RandomState = 5;
  EXPECT_EQ(RandomName(3, {}).size(), 3u);
  const std::uint32_t before = RandomState;
  EXPECT_EQ(RandomName(0, {""}), "") << "no endless loop";
  // A zero-length name takes no draws even though the empty name is already in use.
  EXPECT_EQ(RandomState, before);
}

// Many names against the plain rule (draw, look up in an ordered set, draw the whole name again),
// so every redraw comes at the same place: three letters fill most of their 46,656 names, and
// eight letters are drawn for a quarter of a million cells.
struct TNameCountCase {
  const char* Name;
  std::int32_t Length, Count;
  std::uint32_t State;
};

void PrintTo(const TNameCountCase& c, std::ostream* out) { *out << c.Name; }

class RandomNameAtLargeCounts : public ::testing::TestWithParam<TNameCountCase> {};

TEST_P(RandomNameAtLargeCounts, SameNamesAsAPlainLookUp) {
  const TNameCountCase& c = GetParam();
  TPlainNames plain{c.State};
  std::set<std::string> plainUsed;
  std::unordered_set<std::string> used;
  RandomState = c.State;
  std::int64_t redraws = 0;
  // For each name the plain rule redraws the whole name while it is already used, counting each
  // redraw.
  for (std::int32_t k = 0; k < c.Count; ++k) {
    std::string expected = plain.Next(c.Length);
    for (; plainUsed.contains(expected); ++redraws) expected = plain.Next(c.Length);
    plainUsed.insert(expected);
    const std::string name = RandomName(c.Length, used);
    // Stops at the first difference so a broken generator reports one name, not thousands.
    if (name != expected || RandomState != plain.State) {
      ADD_FAILURE() << "name " << k << ": " << name << " instead of " << expected;
      break;
    }
    used.insert(name);
  }
  // 30,000 of the 46,656 three-letter names are taken, so late names collide often; more than
  // 10,000 redraws show the redraw path was well exercised.
  if (c.Length == 3) {
    EXPECT_GT(redraws, 10000);
  }
}

INSTANTIATE_TEST_SUITE_P(, RandomNameAtLargeCounts,
                         ::testing::Values(TNameCountCase{"ThreeLetters", 3, 30000, 77},
                                           TNameCountCase{"EightLetters", 8, 262144, 2026}),
                         testing::TRowName());

TEST_F(Export, NamesFollowTheGeneratorCellByCell) {
  Divide(16);
  // Taken after MakeBreakup, so the plain copy starts where the save's own draws start.
  const std::uint32_t state = RandomState;
  const std::string html = Save(Image, "", Dir.Path());
  TPlainNames plain{state};
  // The base "photo" comes from photo.jpg, and every fragment is a JPEG.
  for (const TMCCell* c : AllCells(Image)) EXPECT_EQ(c->FileName, "photo-" + plain.Next() + ".jpg");
  EXPECT_EQ(RandomState, plain.State) << "eight draws per cell and nothing else";
}

TEST_F(Export, NamesAreUniqueWithinOneSave) {
  // A plain 1024x1024 picture divided into 1024 cells; 1024 distinct names and 1024 files show no
  // name was drawn twice and no file overwrote another.
  Image.Bitmap.SetSize(1024, 1024);
  Image.Bitmap.Fill(Color32(1, 2, 3));
  Image.ImageWidth = Image.ImageHeight = 1024;
  Divide(1024, 99);
  const std::string folder = Dir.File("many");
  Save(Image, "", folder);
  std::set<std::string> names;
  for (const TMCCell* c : AllCells(Image)) names.insert(c->FileName);
  EXPECT_EQ(names.size(), 1024u);
  EXPECT_EQ(FilesIn(folder).size(), 1024u);
}

struct TBaseNameCase {
  const char* Name;
  std::string Loaded;
  std::string Base;
};

void PrintTo(const TBaseNameCase& c, std::ostream* out) { *out << c.Name; }

class ExportBaseNames : public Export, public ::testing::WithParamInterface<TBaseNameCase> {};

TEST_P(ExportBaseNames, ComeFromTheLoadedFileName) {
  Divide(4);
  const TBaseNameCase& c = GetParam();
  Image.FileName = c.Loaded;
  Save(Image, "", Dir.File("base"));
  for (const TMCCell* cell : AllCells(Image)) {
    // The last 13 bytes of a name are "-", eight drawn characters and ".jpg"; the rest must be the
    // base expected for the loaded name.
    EXPECT_EQ(cell->FileName.substr(0, cell->FileName.size() - 13), c.Base) << c.Loaded;
    EXPECT_EQ(cell->FileName.substr(cell->FileName.size() - 13, 1), "-") << c.Loaded;
    EXPECT_EQ(cell->FileName.substr(cell->FileName.size() - 4), ".jpg") << c.Loaded;
    EXPECT_TRUE(fs::exists(Dir.File("base/" + cell->FileName))) << c.Loaded;
  }
}

INSTANTIATE_TEST_SUITE_P(, ExportBaseNames,
                         ::testing::Values(TBaseNameCase{"Plain", "/pictures/photo.jpg", "photo"},
                                           TBaseNameCase{"NoExtension", "/pictures/photo", "photo"},
                                           TBaseNameCase{"TwoDots", "/pictures/holiday.photo.JPG", "holiday.photo"},
                                           TBaseNameCase{"OnlyAnExtension", "/pictures/.jpg", "picture"},
                                           TBaseNameCase{"Hidden", "/pictures/.hidden.jpg", "hidden"},
                                           TBaseNameCase{"OnlyDots", "/pictures/....jpg", "picture"},
                                           TBaseNameCase{"DotsInside", "/pictures/..a.b.jpg", "a.b"},
                                           TBaseNameCase{"LongestThatFits", "/p/" + std::string(242, 'x') + ".jpg", std::string(242, 'x')},
                                           TBaseNameCase{"UpperCaseJpeg", "/pictures/SHOUT.JPEG", "SHOUT"},
                                           TBaseNameCase{"DotInTheFolder", "/pic.tures/photo", "photo"},
                                           TBaseNameCase{"Relative", "relative.jpg", "relative"}),
                         testing::TRowName());

TEST_F(Export, ABaseNameWithoutRoomForAFragmentNameIsRefusedBeforeAnyFile) {
  Divide(4);
  // One byte more than fits: 243 + 13 = 256.
  Image.FileName = "/p/" + std::string(243, 'x') + ".jpg";
  EXPECT_THROW_MSG(Save(Image, "", Dir.File("long")), Exception,
                   "The picture's name is too long for fragment names: without its extension it has 243 bytes, and a "
                   "fragment's name takes 13 more, within the limit of 255 bytes for a file name, so it may have at most 242");
  // The refusal comes before the output folder is made.
  EXPECT_FALSE(fs::exists(Dir.File("long")));
}

TEST_F(Export, TheBandExampleAndTheWholeHtmlExactly) {
  Image.Bitmap.SetSize(300, 60);
  Image.ImageWidth = 300;
  Image.ImageHeight = 60;
  Band({120, 180});
  const std::string html = Save(Image, "images/", Dir.File("images"));
  const std::string a = Image.Breakup.Rows(0).Cells(0).FileName, b = Image.Breakup.Rows(0).Cells(1).FileName;
  // An outer table of the picture's size, one row per division row holding an inner table of that
  // row's height, and one cell with an img per fragment, each src the prefix plus the name.
  EXPECT_EQ(html,
            "<table border=\"0\" cellspacing=\"0\" cellpadding=\"0\" width=\"300\" height=\"60\">"
            "<tr height=\"60\"><td width=\"300\"><table border=\"0\" cellspacing=\"0\" cellpadding=\"0\" width=\"300\" "
            "height=\"60\"><tr><td width=\"120\"><img border=\"0\" width=\"120\" height=\"60\" alt=\"\" "
            "style=\"display:block\" src=\"images/" + a + "\" /></td><td width=\"180\"><img border=\"0\" width=\"180\" "
            "height=\"60\" alt=\"\" style=\"display:block\" src=\"images/" + b + "\" /></td></tr></table></td></tr>"
            "</table>");
  // FilesIn sorts, so the two names appear in sorted order whichever was drawn first.
  EXPECT_EQ(FilesIn(Dir.File("images")), (std::vector<std::string>{std::min(a, b), std::max(a, b)}));
}

TEST_F(Export, HtmlShape) {
  Divide(37);
  const std::string html = Save(Image, "p/", Dir.Path());
  // The HTML returned here carries no newline.
  EXPECT_EQ(html.find('\n'), std::string::npos);
  EXPECT_EQ(Count(html, "<img"), 37u);
  // One outer table plus one inner table per division row.
  EXPECT_EQ(Count(html, "<table"), static_cast<std::size_t>(Image.Breakup.RowCount()) + 1);
  EXPECT_EQ(Count(html, "alt=\"\" style=\"display:block\" src=\"p/photo-"), 37u);
}

struct TPrefixCase {
  const char* Name;
  std::string Prefix, Src;
};

void PrintTo(const TPrefixCase& c, std::ostream* out) { *out << c.Name; }

class ExportPrefixes : public Export, public ::testing::WithParamInterface<TPrefixCase> {};

TEST_P(ExportPrefixes, AreWrittenBeforeEachNameEscaped) {
  Band({100, 200});
  const TPrefixCase& c = GetParam();
  const std::string html = Save(Image, c.Prefix, Dir.File("out"));
  // Checks the second cell, so the prefix must be written before every name and not only the
  // first.
  EXPECT_NE(html.find("src=\"" + c.Src + Image.Breakup.Rows(0).Cells(1).FileName + "\""), std::string::npos)
      << c.Prefix << ": " << html;
}

INSTANTIATE_TEST_SUITE_P(, ExportPrefixes,
                         ::testing::Values(TPrefixCase{"Empty", "", ""}, TPrefixCase{"NoSlash", "img", "img"},
                                           TPrefixCase{"UpAndBlank", "../a b/", "../a b/"},
                                           TPrefixCase{"MarkupCharacters", "x\"y<z>&/", "x&quot;y&lt;z&gt;&amp;/"}),
                         testing::TRowName());

struct TEscapeCase {
  const char* Name;
  std::string Loaded, InHtml;
};

void PrintTo(const TEscapeCase& c, std::ostream* out) { *out << c.Name; }

class ExportEscapes : public Export, public ::testing::WithParamInterface<TEscapeCase> {};

TEST_P(ExportEscapes, FileNamesAreEscapedInTheHtmlButNotOnDisk) {
  Band({150, 150});
  const TEscapeCase& c = GetParam();
  const std::string folder = Dir.File("esc");
  Image.FileName = Dir.File(c.Loaded);
  const std::string html = Save(Image, "i/", folder);
  for (const TMCCell* cell : AllCells(Image)) {
    // The drawn suffix is the last 13 bytes, plain characters needing no escape.
    const std::string random = cell->FileName.substr(cell->FileName.size() - 13);
    // In the HTML the base is percent-encoded and then entity-escaped, while on disk the cell
    // keeps its name unchanged.
    EXPECT_NE(html.find("src=\"i/" + c.InHtml + random + "\""), std::string::npos) << c.Loaded << ": " << html;
    EXPECT_TRUE(fs::exists(folder + "/" + cell->FileName)) << "the real name on disk: " << cell->FileName;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , ExportEscapes,
    ::testing::Values(
        TEscapeCase{"MarkupAndUrlCharacters", "Tom & Jerry \"best\" #1 100%.jpg", "Tom%20&amp;%20Jerry%20&quot;best&quot;%20%231%20100%25"},
        TEscapeCase{"QuestionMarkAndTags", "what?<b>.jpg", "what%3F&lt;b&gt;"},
        TEscapeCase{"TabAndDelete", "tab\there\x7F.jpg", "tab%09here%7F"},
        TEscapeCase{"ColonAndBackslash", "c:\\dos.jpg", "c%3A%5Cdos"},
        TEscapeCase{"UnreservedStayPlain", "plain_Name-1.2.jpg", "plain_Name-1.2"},
        TEscapeCase{"Utf8Letter", "caf\xC3\xA9.jpg", "caf%C3%A9"},
        TEscapeCase{"OnlyUtf8", "\xC3\xA9.jpg", "%C3%A9"},
        TEscapeCase{"NotUtf8", "\xFF\xFE.jpg", "%FF%FE"},
        TEscapeCase{"TildeDeleteAndHighByte", "~\x7F\x80.jpg", "~%7F%80"}),
    testing::TRowName());

// Names that are not ASCII, or not even UTF-8, give HTML of ASCII alone, which reads the same in
// any page charset; a prefix is the user's URL and is kept as given.
TEST_F(Export, HtmlIsAsciiWhateverTheFileName) {
  Divide(9);
  Image.FileName = Dir.File("\xFF\xFE caf\xC3\xA9.jpg");
  const std::string folder = Dir.File("ascii");
  const std::string html = Save(Image, "pics/", folder);
  // Any byte above 0x7E, DEL included, would make the HTML depend on the page's charset.
  EXPECT_EQ(std::count_if(html.begin(), html.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7E; }), 0)
      << html;
  // The non-ASCII bytes of the base are percent-encoded, giving the same HTML in any charset.
  EXPECT_EQ(Count(html, "src=\"pics/%FF%FE%20caf%C3%A9-"), 9u);
  for (const TMCCell* cell : AllCells(Image)) {
    EXPECT_EQ(cell->FileName.substr(0, 9), "\xFF\xFE caf\xC3\xA9-");
    EXPECT_TRUE(fs::is_regular_file(folder + "/" + cell->FileName)) << cell->FileName;
  }
  // A second save with a non-ASCII prefix keeps the prefix byte for byte while the base is still
  // encoded.
  EXPECT_EQ(Count(Save(Image, "b\xC3\xA9/", folder), "src=\"b\xC3\xA9/%FF%FE%20caf%C3%A9-"), 9u);
}

// Folder is relative to the current folder "cwd" inside the test's own; "ABS" stands for the
// absolute path of its folder "abs".
struct TFolderCase {
  const char* Name;
  std::string Folder, Where;
};

void PrintTo(const TFolderCase& c, std::ostream* out) { *out << c.Name; }

class ExportFolders : public Export, public ::testing::WithParamInterface<TFolderCase> {};

TEST_P(ExportFolders, FilesLandWhereTheFolderSays) {
  Band({100, 200});
  const TFolderCase& c = GetParam();
  // "ABS" is swapped for the absolute path of abs and the rest is kept, so "ABS//" becomes that
  // path followed by two slashes.
  const std::string folder = c.Folder.starts_with("ABS") ? Dir.File("abs") + c.Folder.substr(3) : c.Folder;
  fs::create_directory(Dir.File("cwd"));
  // Relative folders resolve against cwd, which InDirectory sets for the duration of the save.
  InDirectory(Dir.File("cwd"), [&] { Save(Image, "", folder); });
  for (const TMCCell* cell : AllCells(Image))
    EXPECT_TRUE(fs::is_regular_file(Dir.File(c.Where + "/" + cell->FileName))) << "folder \"" << folder << "\"";
}

INSTANTIATE_TEST_SUITE_P(, ExportFolders,
                         ::testing::Values(TFolderCase{"Empty", "", "cwd"}, TFolderCase{"Relative", "rel", "cwd/rel"},
                                           TFolderCase{"RelativeWithSlash", "rel2/", "cwd/rel2"},
                                           TFolderCase{"Absolute", "ABS", "abs"},
                                           TFolderCase{"AbsoluteWithSlash", "ABS/", "abs"},
                                           TFolderCase{"AbsoluteWithTwoSlashes", "ABS//", "abs"},
                                           TFolderCase{"NamedLikeTheCurrentFolder", "cwd", "cwd/cwd"}),
                         testing::TRowName());

TEST_F(Export, TwoMissingLevelsStopBeforeAnyFile) {
  Band({100, 200});
  std::string html;
  const std::string folder = Dir.File("a/b");
  try {
    // Called directly with the default progress and options so the exception's exact type can be
    // caught.
    Image.SaveFragments("", folder, html);
    ADD_FAILURE() << "no exception";
  } catch (const EFCreateError& e) {
    // The message names the first fragment's full path and the system's reason.
    EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + folder + "/" + Image.Breakup.Rows(0).Cells(0).FileName +
                                         "\". No such file or directory");
  }
  EXPECT_FALSE(fs::exists(Dir.File("a"))) << "only one level is created";
  EXPECT_EQ(Count(html, "<img"), 2u) << "the result is assigned before any file is written";
  const std::string relative = "x/y";
  InDirectory(Dir.Path(), [&] {
    // A relative folder is reported by its absolute path, built from the current folder.
    EXPECT_THROW_MSG(Save(Image, "", relative), EFCreateError,
                     "Cannot create file \"" + Dir.File("x/y/" + Image.Breakup.Rows(0).Cells(0).FileName) +
                         "\". No such file or directory");
  });
}

TEST_F(Export, AFolderThatCannotBeMade) {
  Band({100, 200});
  // A regular file named plain makes plain/out impossible to create, giving "Not a directory".
  WriteBytes(Dir.File("plain"), {'x'});
  const std::string folder = Dir.File("plain/out");
  EXPECT_THROW_MSG(Save(Image, "", folder), EFCreateError,
                   "Cannot create file \"" + folder + "/" + Image.Breakup.Rows(0).Cells(0).FileName + "\". Not a directory");
  // Root ignores permission bits, so a read-only folder is played through the seam.
  FileSeam::FailCreateAt(1, EROFS);
  const std::string ro = Dir.File("ro");
  EXPECT_THROW_MSG(Save(Image, "", ro), EFCreateError,
                   "Cannot create file \"" + ro + "/" + Image.Breakup.Rows(0).Cells(0).FileName + "\". Read-only file system");
  // The refused save leaves nothing under ro.
  EXPECT_TRUE(FilesIn(ro).empty());
}

TEST_F(Export, ABreakupWithoutRows) {
  RandomState = 42;
  const std::string html = Save(Image, "images/", Dir.File("none"));
  // With no rows only the outer table is written, of the picture's size.
  EXPECT_EQ(html, "<table border=\"0\" cellspacing=\"0\" cellpadding=\"0\" width=\"300\" height=\"200\"></table>");
  // No cell means no name, so the generator is untouched and no file is made.
  EXPECT_EQ(RandomState, 42u);
  EXPECT_TRUE(FilesIn(Dir.File("none")).empty());
}

TEST_F(Export, UnsoundSavesAreRefusedBeforeAnythingChanges) {
  // The image has a size and a division but no loaded picture.
  TMCImage empty;
  empty.ImageWidth = 300;
  empty.ImageHeight = 200;
  RandomState = 1;
  empty.MakeBreakup(4);
  const std::uint32_t state = RandomState;
  std::string html = "untouched";
  EXPECT_THROW_MSG(empty.SaveFragments("", Dir.File("e"), html), Exception, "No picture is loaded, so there is nothing to save");
  EXPECT_EQ(html, "untouched");
  // The refusal comes before any name is drawn, so RandomState and the cell names stay as they
  // were.
  EXPECT_EQ(RandomState, state);
  EXPECT_EQ(empty.Breakup.Rows(0).Cells(0).FileName, "");
}

struct TUnfitCellCase {
  const char* Name;
  TMCCell Cell;
  const char* Text;
};

void PrintTo(const TUnfitCellCase& c, std::ostream* out) { *out << c.Name; }

class ExportUnfitCell : public Export, public ::testing::WithParamInterface<TUnfitCellCase> {};

TEST_P(ExportUnfitCell, IsRefusedBeforeAnythingChanges) {
  const TUnfitCellCase& c = GetParam();
  std::string html = "untouched";
  Band({100, 200});
  Image.Breakup.Rows(0).Cells(1) = c.Cell;
  EXPECT_THROW_MSG(Image.SaveFragments("", Dir.File("bad"), html), EBreakupError,
                   std::string("The division does not fit the 300x200 picture: cell 1 of row 0 is ") + c.Text);
  EXPECT_FALSE(fs::exists(Dir.File("bad")));
  EXPECT_EQ(Image.Breakup.Rows(0).Cells(0).FileName, "");
}

INSTANTIATE_TEST_SUITE_P(, ExportUnfitCell,
                         ::testing::Values(TUnfitCellCase{"NoWidth", {0, 0, 0, 200, ""}, "0x200 pixels at 0,0"},
                                           TUnfitCellCase{"NoHeight", {0, 0, 100, 0, ""}, "100x0 pixels at 0,0"},
                                           TUnfitCellCase{"PastTheRightEdge", {250, 0, 51, 200, ""}, "51x200 pixels at 250,0"},
                                           TUnfitCellCase{"LeftOfThePicture", {-1, 0, 10, 200, ""}, "10x200 pixels at -1,0"},
                                           TUnfitCellCase{"PastTheBottom", {0, 150, 10, 51, ""}, "10x51 pixels at 0,150"},
                                           TUnfitCellCase{"LeftThatWouldOverflow", {2147483647, 0, 2, 5, ""}, "2x5 pixels at 2147483647,0"}),
                         testing::TRowName());

// The same division saved twice gives the same bytes per cell, so a save that stops part way
// can be checked file by file against a complete one, made on one thread. The failing saves run
// on the number of encoding threads in the parameter.
class ExportFailure : public Export, public ::testing::WithParamInterface<std::int32_t> {
protected:
  void SetUp() override {
    Export::SetUp();
    // A larger picture than the fixture's, so many fragments need more than one write call.
    WriteJPEG(Picture, PhotoLike(1200, 800, 5), {.Quality = 95});
    Image.LoadFromFile(Picture);
    Divide(12, 3);
    // The one-thread save gives the reference bytes; EncodingThreadsChangeNoByte checks that other
    // thread counts write the same bytes.
    Save(Image, "", Dir.File("complete"), 1);
    for (const TMCCell* c : AllCells(Image)) Complete.push_back(ReadBytes(Dir.File("complete/" + c->FileName)));
  }
  // Files of the stopped save: those before the failing cell equal the complete ones, none after.
  void ExpectStoppedAt(const std::string& folder, std::size_t failing) {
    const auto cells = AllCells(Image);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const std::string path = folder + "/" + cells[i]->FileName;
      if (i < failing) {
        ASSERT_TRUE(fs::exists(path)) << "cell " << i;
        // Files before the failure must be whole, equal to the complete save's.
        EXPECT_EQ(ReadBytes(path), Complete[i]) << "cell " << i;
      } else {
        // No file may stay for the failing cell or any after it, whatever was encoded ahead on
        // other threads.
        EXPECT_FALSE(fs::exists(path)) << "cell " << i << (i == failing ? ": the broken file stays" : "");
      }
    }
    // Nothing else may be in the folder, such as a leftover temporary.
    EXPECT_EQ(FilesIn(folder).size(), failing);
  }
  std::vector<std::vector<std::uint8_t>> Complete;
};

TEST_P(ExportFailure, AWriteFailingMidwayRemovesOnlyThatFile) {
  // Count the write calls of every file in a complete save.
  std::vector<int> writesAfter;
  std::string html;
  FileSeam::Reset();
  // The progress callback runs once per written file, so writesAfter[i] is the running count of
  // write calls up to and including file i.
  Image.SaveFragments("", Dir.File("count"), html, [&](std::int32_t, std::int32_t) {
    writesAfter.push_back(FileSeam::WriteCalls());
  }, OnThreads(GetParam()));
  // The first, a middle and the last file that take more than one write.
  std::vector<std::size_t> several;
  for (std::size_t i = 0; i < writesAfter.size(); ++i)
    if (writesAfter[i] - (i ? writesAfter[i - 1] : 0) >= 2) several.push_back(i);
  ASSERT_GE(several.size(), 3u);
  for (const std::size_t failing : {several.front(), several[several.size() / 2], several.back()}) {
    const int start = failing ? writesAfter[failing - 1] : 0;
    FileSeam::Reset();
    // Fails a write in the middle of the chosen file: if its writes are calls 11 to 16, start is
    // 10 and the failing call is 10 + 6 / 2 + 1 = 14.
    FileSeam::FailWriteAt(start + (writesAfter[failing] - start) / 2 + 1, ENOSPC);
    const std::string folder = Dir.File("stopped" + std::to_string(failing));
    EXPECT_THROW_MSG(Save(Image, "", folder, GetParam()), EJPEGException, "Output file write error --- out of disk space?");
    ExpectStoppedAt(folder, failing);
  }
}

TEST_P(ExportFailure, ACreateFailingPartWay) {
  // The fourth create fails, which is cell index 3's file, so exactly three files stay.
  FileSeam::FailCreateAt(4, ENOSPC);
  const std::string folder = Dir.File("stopped");
  try {
    Save(Image, "", folder, GetParam());
    ADD_FAILURE() << "no exception";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + folder + "/" + AllCells(Image)[3]->FileName +
                                         "\". No space left on device");
  }
  ExpectStoppedAt(folder, 3);
}

// A real file-size limit in a child process: the kernel stops the write part way.
TEST_P(ExportFailure, AFileSizeLimitInAChildProcess) {
  std::vector<std::size_t> sizes;
  for (const auto& bytes : Complete) sizes.push_back(bytes.size());
  // A limit between the sizes, so that some file before the first too large one is written.
  std::size_t failing = 0;
  rlim_t limit = 0;
  for (std::size_t i = 1; i < sizes.size() && !limit; ++i) {
    const std::size_t smallest = *std::min_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(i));
    // The first cell larger than every cell before it, and more than 64 bytes above the smallest
    // of them, fails; the limit is 16 bytes above the largest earlier file, so those files fit.
    // Sizes 5000, 5200 give failing 1 and limit 5016.
    if (sizes[i] > smallest + 64 && *std::max_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(i)) < sizes[i]) {
      failing = i;
      limit = static_cast<rlim_t>(*std::max_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(i)) + 16);
    }
  }
  ASSERT_NE(limit, 0u) << "the fragments need differing sizes";
  const std::string folder = Dir.File("limited");
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe[0]);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child, so the save can report it.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &small);
    // An exception cannot cross the fork, so the child sends its message through the pipe and
    // exits with 0.
    std::string message = "no exception";
    try {
      Save(Image, "", folder, GetParam());
    } catch (const EJPEGException& e) {
      message = e.what();
    } catch (const std::exception& e) {
      message = std::string("wrong type: ") + e.what();
    }
    [[maybe_unused]] const auto n = ::write(pipe[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  char buffer[256];
  std::string message;
  // Reads until end of file, which comes when the child's write end closes at its exit.
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(message, "Output file write error --- out of disk space?");
  std::vector<std::string> files = FilesIn(folder);
  EXPECT_EQ(files.size(), failing);
  for (const std::string& name : files) {
    const auto bytes = ReadBytes(folder + "/" + name);
    // No fragment written under the limit may exceed it, and each is byte for byte one of the
    // complete fragments.
    EXPECT_LE(bytes.size(), limit);
    EXPECT_NE(std::find(Complete.begin(), Complete.end(), bytes), Complete.end()) << name << " is a complete fragment";
  }
}

// A fragment that cannot be encoded (wider than a JPEG file can be) makes no file; the smaller
// ones before it stay, whichever thread encoded what.
TEST_P(ExportFailure, AFragmentThatCannotBeEncoded) {
  // 6 * 20 + 65501 = 65621 pixels wide; the 65501-pixel cell is one past the 65500 JPEG encoders
  // accept.
  Image.Bitmap.SetSize(65621, 2);
  Image.Bitmap.Fill(Color32(10, 200, 30));
  Image.ImageWidth = Image.Bitmap.Width();
  Image.ImageHeight = Image.Bitmap.Height();
  Band({20, 20, 20, 65501, 20, 20, 20});
  // The names come from the generator, so the same state gives the same names in both saves.
  const std::uint32_t state = RandomState;
  // The one-thread save shows which files a failure at that cell leaves, three here, before the
  // threaded save is compared with it.
  EXPECT_THROW_MSG(Save(Image, "", Dir.File("band"), 1), EJPEGException,
                   "Maximum supported image dimension is 65500 pixels");
  Complete.clear();
  for (const TMCCell* c : AllCells(Image))
    if (fs::exists(Dir.File("band/" + c->FileName))) Complete.push_back(ReadBytes(Dir.File("band/" + c->FileName)));
  ASSERT_EQ(Complete.size(), 3u);
  const std::string folder = Dir.File("stopped");
  // The same state gives the same names, so ExpectStoppedAt can look for the first save's names in
  // the second folder.
  RandomState = state;
  EXPECT_THROW_MSG(Save(Image, "", folder, GetParam()), EJPEGException, "Maximum supported image dimension is 65500 pixels");
  ExpectStoppedAt(folder, 3);
}

// Progress that throws stops the save after the file it reports; fragments encoded ahead of it
// never become files.
TEST_P(ExportFailure, ProgressThatThrowsStopsAfterItsFile) {
  const std::string folder = Dir.File("cancelled");
  std::string html;
  std::vector<std::int32_t> told;
  const auto cancel = [&told](std::int32_t written, std::int32_t total) {
    told.push_back(written);
    EXPECT_EQ(total, 12);
    // Throws after the fifth file is reported, with seven still to write.
    if (written == 5) throw Exception("cancelled");
  };
  EXPECT_THROW_MSG(Image.SaveFragments("", folder, html, cancel, OnThreads(GetParam())), Exception, "cancelled");
  EXPECT_EQ(told, (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  // Exactly the five reported files stay, though other threads may have encoded later fragments
  // already.
  ExpectStoppedAt(folder, 5);
}

// Names are random, so anything already under one was planted: it is replaced, never written
// through.
TEST_P(ExportFailure, WhatIsPlantedUnderAFragmentsNameIsReplaced) {
  const std::string victim = Dir.File("victim.txt");
  WriteBytes(victim, {'v'});
  const std::string folder = Dir.File("shared");
  fs::create_directory(folder);
  // The same generator state draws the same names again.
  RandomState = 0;
  // The first save only learns the names; RandomState is set back to the same state for the real
  // save.
  Save(Image, "", Dir.File("names"), GetParam());
  const auto cells = AllCells(Image);
  std::vector<std::string> names;
  for (const TMCCell* c : cells) names.push_back(c->FileName);
  fs::create_symlink(victim, folder + "/" + names[0]);
  fs::create_hard_link(victim, folder + "/" + names[1]);
  // A symlink to the victim, a hard link to it and a plain file now sit under the first three
  // names.
  WriteBytes(folder + "/" + names[2], {'o', 'l', 'd'});
  RandomState = 0;
  Save(Image, "", folder, GetParam());
  for (std::size_t i = 0; i < cells.size(); ++i) ASSERT_EQ(cells[i]->FileName, names[i]);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string path = folder + "/" + cells[i]->FileName;
    // symlink_status does not follow links, so a symlink still in place would fail the check.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << i;
    EXPECT_EQ(ReadBytes(path), ReadBytes(Dir.File("names/" + cells[i]->FileName))) << i;
  }
  EXPECT_EQ(ReadBytes(victim), (std::vector<std::uint8_t>{'v'}));
  // A link count of 1 shows the hard-linked name was replaced instead of the victim being written
  // through.
  EXPECT_EQ(fs::hard_link_count(victim), 1u);
  // Only the fragments are in the folder, with no temporaries beside them.
  EXPECT_EQ(FilesIn(folder).size(), cells.size());
}

INSTANTIATE_TEST_SUITE_P(Threads, ExportFailure, ::testing::Values(1, 2, 4),
                         [](const auto& test) { return std::to_string(test.param) + "Threads"; });

// Any number of encoding threads gives the same names, HTML, bytes and progress as one.
TEST_F(Export, EncodingThreadsChangeNoByte) {
  WriteJPEG(Picture, PhotoLike(900, 700, 8), {.Quality = 95});
  Image.LoadFromFile(Picture);
  Divide(150, 77);
  const std::uint32_t state = RandomState;
  std::string serialHtml;
  std::vector<std::int32_t> serialTold;
  Image.SaveFragments("p/", Dir.File("t1"), serialHtml, [&](std::int32_t w, std::int32_t) { serialTold.push_back(w); },
                      OnThreads(1));
  const std::uint32_t stateAfter = RandomState;
  const std::vector<std::string> serialFiles = FilesIn(Dir.File("t1"));
  ASSERT_EQ(serialFiles.size(), 150u);
  // Includes 0 and 200, more threads than the 150 cells.
  for (const std::int32_t threads : {2, 3, 8, 0, 200}) {
    SCOPED_TRACE(threads);
    const std::string folder = Dir.File("t" + std::to_string(threads) + "x");
    RandomState = state;
    std::string html;
    std::vector<std::int32_t> told;
    Image.SaveFragments("p/", folder, html, [&](std::int32_t w, std::int32_t) { told.push_back(w); },
                        OnThreads(threads));
    // The same state afterwards shows the same number of draws as the one-thread save.
    EXPECT_EQ(RandomState, stateAfter);
    EXPECT_EQ(html, serialHtml);
    EXPECT_EQ(told, serialTold);
    ASSERT_EQ(FilesIn(folder), serialFiles);
    for (const std::string& name : serialFiles)
      ASSERT_EQ(ReadBytes(folder + "/" + name), ReadBytes(Dir.File("t1/" + name))) << name;
  }
}

}  // namespace
}  // namespace mosaicer
