// Rebuilding a picture from a page that save wrote: every form, edited pages, and the failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "cli/Join.h"
#include "core/MCImage.h"
#include "runtime/Exceptions.h"
#include "tests/cli/CliRun.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/NamedRows.h"
#include "tests/support/TestPictures.h"

namespace mosaicer {
namespace {

using namespace mosaicer::testing;


// Reads the whole file through ReadBytes and keeps its bytes as they are, so a page can be
// searched and edited with string and regex tools.
std::string TextOf(const std::string& path) {
  const auto bytes = ReadBytes(path);
  return {bytes.begin(), bytes.end()};
}

// Writes the string's characters as bytes through WriteBytes, so an edited page goes back to disk
// byte for byte.
void WriteText(const std::string& path, const std::string& text) { WriteBytes(path, {text.begin(), text.end()}); }

// Each test gets its own temporary folder Dir, and SetUp writes a 320x240 photo-like JPEG at
// quality 95 into it; Save cuts that picture and JoinedPSNR compares the rebuilt one against it.
class Join : public ::testing::Test {
protected:
  void SetUp() override {
    Picture = Dir.File("photo.jpg");
    WriteJPEG(Picture, PhotoLike(320, 240), {.Quality = 95});
  }
  // Saves into the folder f beside page.html (snippet) and returns the snippet.
  std::string Save(std::vector<std::string> extra = {}) {
    // A fixed chunk count and seed make the division the same on every run; --prefix f/ makes
    // every src in the snippet start with "f/", which LeadsToTheFragment strips with substr(2).
    std::vector<std::string> args = {"save", Picture, "--chunks", "24", "--seed", "9", "--out", Dir.File("f"),
                                     "--prefix", "f/", "--html", Dir.File("page.html")};
    args.insert(args.end(), extra.begin(), extra.end());
    const TRun r = RunTool(args);
    // EXPECT, not ASSERT, because gtest's ASSERT macros only work in functions returning void; the
    // page is still read and returned, and the test's own checks report what follows.
    EXPECT_EQ(r.Code, 0) << r.Err;
    return TextOf(Dir.File("page.html"));
  }
  // join PAGE --out joined.png --compare the picture; the PSNR it prints, or -1.
  double JoinedPSNR(const std::string& page, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"join", page, "--out", Dir.File("joined.png"), "--compare", Picture};
    args.insert(args.end(), extra.begin(), extra.end());
    const TRun r = RunTool(args);
    EXPECT_EQ(r.Code, 0) << r.Err;
    // rfind(prefix, 0) == 0 holds only when the output starts with the prefix, so the output path
    // and the 320x240 size line must come first and be followed directly by "PSNR: ".
    EXPECT_EQ(r.Out.rfind(Dir.File("joined.png") + ": 320x240 pixels\nPSNR: ", 0), 0u) << r.Out;
    // The number is looked for separately, so a run that prints no PSNR returns -1, which is below
    // kRebuilt and makes the caller's EXPECT_GT fail as well.
    const std::size_t at = r.Out.find("PSNR: ");
    // at + 6 skips the six characters of "PSNR: "; stod reads the leading number and ignores any
    // text after it.
    return at == std::string::npos ? -1 : std::stod(r.Out.substr(at + 6));
  }
  // No --compare here, so a failure can only come from the page or its fragments; each test checks
  // Code and Err itself.
  TRun JoinFails() { return RunTool({"join", Dir.File("page.html"), "--out", Dir.File("joined.png")}); }
  TTempDir Dir;
  std::string Picture;
};

// A misplaced or missing fragment brings a photo-like picture far below this; quality 75
// fragments of it stay well above.
constexpr double kRebuilt = 30;

// One row of save options for RoundTrip; Options are appended after Save's fixed arguments.
struct TForm {
  const char* Name;
  std::vector<std::string> Options;
};

class JoinForms : public Join, public ::testing::WithParamInterface<TForm> {};

// The file check confirms join wrote joined.png, not only that it printed a good PSNR.
TEST_P(JoinForms, RoundTrip) {
  Save(GetParam().Options);
  EXPECT_GT(JoinedPSNR(Dir.File("page.html")), kRebuilt);
  EXPECT_TRUE(std::filesystem::exists(Dir.File("joined.png")));
}

// The Alt row's text holds <, > and &, which HTML treats specially in attributes; the webp row at
// quality 40 must still clear kRebuilt.
INSTANTIATE_TEST_SUITE_P(
    EveryForm, JoinForms,
    ::testing::Values(TForm{"Default", {}}, TForm{"Responsive", {"--responsive"}}, TForm{"Alt", {"--alt", "A <b> & c"}},
                      TForm{"Lazy", {"--lazy"}}, TForm{"Progressive", {"--progressive", "--quality", "90"}},
                      TForm{"Everything", {"--responsive", "--alt", "x", "--lazy"}}, TForm{"Webp", {"--format", "webp"}},
                      TForm{"WebpResponsiveAt40", {"--format", "webp", "--quality", "40", "--responsive"}}),
    testing::TRowName());

// --page puts a whole page into site/, away from the fragments in f/, so a join without --root
// exits 1 while --root Dir.Path() lets each "f/..." src be found in the temporary folder.
TEST_F(Join, AWholePageInAnotherFolderAndRoot) {
  std::filesystem::create_directory(Dir.File("site"));
  Save({"--page", Dir.File("site/index.html"), "--responsive", "--alt", "Photo"});
  // The page's own folder holds no fragments; --root says where they are.
  EXPECT_EQ(RunTool({"join", Dir.File("site/index.html"), "--out", Dir.File("joined.png")}).Code, 1);
  EXPECT_GT(JoinedPSNR(Dir.File("site/index.html"), {"--root", Dir.Path()}), kRebuilt);
}

TEST_F(Join, AnEditedPageStillJoins) {
  std::string html = Save({"--lazy"});
  // Attributes in another order: src first in every image.
  html = std::regex_replace(html, std::regex(R"re(<img ([^>]*?) src="([^"]*)" />)re"), "<IMG SRC=\"$2\" $1>");
  // Every double quote becomes a single quote; the ASSERT below proves none are left, so join must
  // accept single-quoted values.
  html = std::regex_replace(html, std::regex("\""), "'");  // other quotes
  html = std::regex_replace(html, std::regex("><"), ">\n    <");  // re-indented
  // The table is wrapped in other markup, so join has to find it amid content that is not a
  // fragment table.
  WriteText(Dir.File("page.html"), "<!doctype html><title>x</title><p>Before</p>\n" + html + "\n<p>After</p>");
  ASSERT_EQ(html.find("\""), std::string::npos);
  EXPECT_GT(JoinedPSNR(Dir.File("page.html")), kRebuilt);
}

TEST_F(Join, TheOlderResponsiveFormStillJoins) {
  // Pages saved before the cells became display:contents: each cell a flex block around its image.
  std::string html = Save({"--responsive"});
  // Turns each display:contents cell and its unset image into the older markup: the cell becomes a
  // flex block whose grow factor $2 is taken from the image's flex, and the image gets border 0
  // and fills its cell.
  html = std::regex_replace(html, std::regex(R"re(<td style="display:contents"><img (width="\d+" [^>]*?)style="all:unset;flex:(\d+);min-width:0")re"),
                            "<td style=\"display:block;flex:$2 0 0;min-width:0;padding:0\"><img border=\"0\" $1"
                            "style=\"display:block;width:100%;height:100%\"");
  // Clears any all:unset and display:contents that the first pattern did not match.
  html = std::regex_replace(html, std::regex("all:unset;"), "");
  html = std::regex_replace(html, std::regex("display:contents"), "display:block");
  WriteText(Dir.File("page.html"), html);
  // Without these ASSERTs a pattern that matched nothing would leave the newer form in place and
  // the test would pass without trying the older one.
  ASSERT_EQ(html.find("all:unset"), std::string::npos) << html;
  ASSERT_NE(html.find("<img border=\"0\" width="), std::string::npos) << html;
  EXPECT_GT(JoinedPSNR(Dir.File("page.html")), kRebuilt);
}

TEST_F(Join, NamesAreDecodedFromPercentEscapes) {
  // The space and # in the picture's name must appear in each src as %20 and %23, which the ASSERT
  // below checks, so join has to decode them to find the files.
  WriteJPEG(Dir.File("a b#c.jpg"), PhotoLike(320, 240), {.Quality = 95});
  const TRun r = RunTool({"save", Dir.File("a b#c.jpg"), "--chunks", "4", "--seed", "1", "--out", Dir.File("f"),
                          "--prefix", "f/", "--html", Dir.File("page.html")});
  ASSERT_EQ(r.Code, 0) << r.Err;
  ASSERT_NE(TextOf(Dir.File("page.html")).find("a%20b%23c-"), std::string::npos);
  EXPECT_GT(JoinedPSNR(Dir.File("page.html")), kRebuilt);
}

TEST_F(Join, AMissingFragmentIsNamed) {
  const std::string html = Save();
  // at(1) takes the second src and throws if the page has fewer than two.
  const std::string second = SourcesOf(html).at(1);
  std::filesystem::remove(Dir.File(second));
  const TRun r = JoinFails();
  EXPECT_EQ(r.Code, 1);
  // The message must begin with the src as written in the page; the reason after the colon is left
  // open.
  EXPECT_EQ(r.Err.rfind("Fragment \"" + second + "\" cannot be loaded: ", 0), 0u) << r.Err;
  // A failed fragment leaves no output file behind.
  EXPECT_FALSE(std::filesystem::exists(Dir.File("joined.png")));
}

TEST_F(Join, AFragmentOfAnotherSizeIsNamed) {
  const std::string html = Save();
  const std::string first = SourcesOf(html).at(0);
  // A 7x5 picture replaces the first fragment, so its decoded size disagrees with its tag; only
  // the start of the message is checked.
  WriteJPEG(Dir.File(first), PhotoLike(7, 5));
  const TRun r = JoinFails();
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err.rfind("Fragment \"" + first + "\" is 7x5 pixels, but its tag says ", 0), 0u) << r.Err;
}

TEST_F(Join, RowsThatDoNotAddUpAreNamed) {
  std::string html = Save();
  // The last row loses its last cell.
  const std::size_t last = html.rfind("<td width=");
  html.erase(last, html.find("</td>", last) + 5 - last);
  WriteText(Dir.File("page.html"), html);
  const TRun r = JoinFails();
  EXPECT_EQ(r.Code, 1);
  EXPECT_NE(r.Err.find("add up to"), std::string::npos) << r.Err;
  // The message names a fragment of the short row; every fragment name begins "f/photo-".
  EXPECT_NE(r.Err.find("not the picture's 320: fragment \"f/photo-"), std::string::npos) << r.Err;
}

TEST_F(Join, PagesWithoutFragmentsAndOtherOriginals) {
  WriteText(Dir.File("page.html"), "<p>No table here</p>");
  TRun r = JoinFails();
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "The page \"" + Dir.File("page.html") + "\" holds no table of fragment images.\n");
  // An image with a src but no width or height is refused, and the message names its src.
  WriteText(Dir.File("page.html"), "<table><tr><td><img src=\"x.jpg\"></td></tr></table>");
  r = JoinFails();
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "Fragment \"x.jpg\" lacks a src, or a width and height of 1 or more, in the page.\n");

  // A zero byte would cut the name short, at another file.
  WriteJPEG(Dir.File("x"), PhotoLike(4, 4));
  // Dir holds a real file "x", so a name cut short at %00 would load it; the exact message shows
  // join refuses the name instead.
  WriteText(Dir.File("page.html"), "<table><tr><td><img src=\"x%00.jpg\" width=\"4\" height=\"4\"></td></tr></table>");
  r = JoinFails();
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "Fragment \"x%00.jpg\" cannot be loaded: its name holds a zero byte.\n");

  // Save writes a valid page over page.html; the 32x24 original differs from the rebuilt 320x240,
  // so the run fails instead of printing a PSNR.
  Save();
  WriteJPEG(Dir.File("small.jpg"), PhotoLike(32, 24));
  r = RunTool({"join", Dir.File("page.html"), "--out", Dir.File("joined.png"), "--compare", Dir.File("small.jpg")});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "The original is 32x24 pixels, the rebuilt picture 320x240.\n");
}

// Pages made to hurt a parser: refused before parsing, in one pass, naming why.
struct THostilePage {
  const char* Name;
  std::string Text;
  std::string Refusal;  // the end of the message; empty when the page is parsed (and lacks x.jpg)
};

// Concatenates times copies of text; zero or fewer gives an empty string.
std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Unquoted attributes, and no x.jpg is ever written, so a page that gets parsed fails on loading
// this image.
const std::string kOneImage = "<table><tr><td><img width=1 height=1 src=x.jpg></td></tr></table>";
// Follows the page's quoted path in the refusal message.
const std::string kTooDeep = " nests its elements more than 256 deep, deeper than any page save writes, so it is refused.\n";

class JoinHostile : public Join, public ::testing::WithParamInterface<THostilePage> {};

TEST_P(JoinHostile, IsRefusedOrParsed) {
  WriteText(Dir.File("page.html"), GetParam().Text);
  const TRun r = JoinFails();
  EXPECT_EQ(r.Code, 1);
  // An empty Refusal means parsing reached the image, so the only error is the missing x.jpg;
  // otherwise the message is the page's quoted path followed by Refusal.
  const std::string expected = GetParam().Refusal.empty() ? "Fragment \"x.jpg\" cannot be loaded: Cannot open file \"" +
                                                                Dir.File("x.jpg") + "\". No such file or directory.\n"
                                                          : "The page \"" + Dir.File("page.html") + "\"" + GetParam().Refusal;
  EXPECT_EQ(r.Err, expected);
}

// Refused rows pass 256 levels through tables, divs, formatting tags never closed, a stray quote
// outside a value that must not start a string hiding the divs, and <div/> that does not close;
// parsed rows stay flat or shallow through 200 tables, elements the next one closes, closed divs,
// tags in script text and comments, and self-closing tags inside svg.
INSTANTIATE_TEST_SUITE_P(
    Pages, JoinHostile,
    ::testing::Values(
        THostilePage{"TablesTenThousandDeep", Repeat("<table><tr><td>", 10000) + kOneImage, kTooDeep},
        THostilePage{"DivsFortyThousandDeep", Repeat("<div>", 40000) + kOneImage + Repeat("</div>", 40000), kTooDeep},
        THostilePage{"UnclosedFormatting", Repeat("<b>", 300) + kOneImage, kTooDeep},
        THostilePage{"AQuoteOutsideAValueHidesNothing", "<div title=a\"b>" + Repeat("<div>", 300) + "\"" + kOneImage, kTooDeep},
        THostilePage{"SelfClosingDivsStillOpen", Repeat("<div/>", 300) + kOneImage, kTooDeep},
        THostilePage{"TablesTwoHundredDeep", Repeat("<table><tr><td>", 200) + kOneImage, ""},
        THostilePage{"UnclosedParagraphsAndCellsAreFlat", Repeat("<p>x<li>y<td>", 5000) + kOneImage, ""},
        THostilePage{"ClosedDivsInSequence", Repeat("<div><span>x</span></div>", 5000) + kOneImage, ""},
        THostilePage{"TagsInScriptsAndComments",
                     "<script>" + Repeat("'<div>'", 1000) + "</SCRIPT><!--" + Repeat("<div>", 1000) + "-->" + kOneImage, ""},
        THostilePage{"SelfClosingInsideSvg", "<svg>" + Repeat("<g/>", 1000) + "</svg>" + kOneImage, ""}),
    testing::TRowName());

TEST_F(Join, APageLargerThanAnyWeWriteIsRefusedUnread) {
  const std::string page = Dir.File("page.html");
  WriteText(page, kOneImage);
  // truncate grows the file with zero bytes to one byte past 256 MiB, after kOneImage.
  ASSERT_EQ(::truncate(page.c_str(), (std::int64_t{256} << 20) + 1), 0);
  const std::uint64_t before = BytesReadSoFar();
  const TRun r = JoinFails();
  EXPECT_EQ(r.Err, "The page \"" + page + "\" is larger than 256 MiB, larger than any page save writes, so it is refused.\n");
  // Less than 1 MiB may be read during the run, so the refusal must come from the file's size, not
  // from reading the page.
  EXPECT_LT(BytesReadSoFar() - before, 1u << 20);
}

// A src as a browser reads it, each form leading to the same fragments.
struct TSrcForm {
  const char* Name;
  std::string Base;                  // a <base href> before the table, with DIR for the folder
  std::string Before, After;         // around each fragment's bare name in its src
  std::vector<std::string> Options;  // for join
};

class JoinSrc : public Join, public ::testing::WithParamInterface<TSrcForm> {};

TEST_P(JoinSrc, LeadsToTheFragment) {
  const TSrcForm& form = GetParam();
  std::string html = Save();
  // Replaces every occurrence of from; the search resumes after the inserted text, so a to
  // containing from is not replaced again.
  const auto replaceAll = [](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
  };
  for (const std::string& src : SourcesOf(html)) {
    const std::string name = src.substr(2);  // without "f/"
    // Each src becomes Before, the bare name and After, with DIR in Before swapped for the
    // temporary folder's path.
    html = replaceAll(html, "src=\"" + src + "\"", "src=\"" + replaceAll(form.Before, "DIR", Dir.Path()) + name + form.After + "\"");
  }
  // Base goes before the whole page, so any <base href> precedes the table.
  WriteText(Dir.File("page.html"), replaceAll(form.Base, "DIR", Dir.Path()) + html);
  EXPECT_GT(JoinedPSNR(Dir.File("page.html"), form.Options), kRebuilt);
}

// A query and #fragment are dropped, surrounding whitespace is trimmed, a base's file name
// index.html is ignored in favour of its folder, an absolute path ignores --root "./", and file
// URLs with localhost or a percent-encoded folder name lead to the same files.
INSTANTIATE_TEST_SUITE_P(
    Forms, JoinSrc,
    ::testing::Values(TSrcForm{"QueryAndFragment", "", "f/", "?v=2#top", {}},
                      TSrcForm{"SpacesAround", "", " \n f/", " \t", {}},
                      TSrcForm{"BaseHref", "<base href=\"f/index.html\">", "", "", {}},
                      TSrcForm{"BaseHrefAsFileUrl", "<base href=\"file://DIR/f/\">", "", "", {}},
                      TSrcForm{"AbsolutePathWithARelativeRoot", "", "DIR/f/", "", {"--root", "./"}},
                      TSrcForm{"FileUrl", "", "file://localhost/DIR/f/", "", {}},
                      TSrcForm{"FileUrlPercentEncoded", "", "file://DIR/%66/", "", {}}),
    testing::TRowName());

TEST_F(Join, FragmentsOfOtherMachinesAndHeadersThatLie) {
  // A src on another host is refused before anything is fetched.
  WriteText(Dir.File("page.html"), "<table><tr><td><img src=\"https://example.com/x.jpg\" width=1 height=1></td></tr></table>");
  TRun r = JoinFails();
  EXPECT_EQ(r.Err, "Fragment \"https://example.com/x.jpg\" is not a file on this machine.\n");

  // A 1 x 1 tag on a fragment whose header claims 20000 x 20000 is refused without decoding it:
  // under a bitmap limit the decoding would fail on memory instead.
  WriteBytes(Dir.File("huge.jpg"), WithClaimedSize(EncodeJPEG(Uniform(16, 16, 9, 9, 9)), 20000, 20000));
  WriteText(Dir.File("page.html"), "<table><tr><td><img src=huge.jpg width=1 height=1></td></tr></table>");
  const std::size_t limit = TBitmap32::MaxPixelBytes();
  // The limit is lowered to 1 MiB only for this run and restored right after; since it changes
  // what the run does, the tool runs in this process.
  TBitmap32::SetMaxPixelBytes(1 << 20);
  r = JoinFails();
  TBitmap32::SetMaxPixelBytes(limit);
  EXPECT_EQ(r.Err, "Fragment \"huge.jpg\" is 20000x20000 pixels, but its tag says 1x1.\n");

  // The library's own explanation follows, as for info.
  WriteText(Dir.File("text.jpg"), "hi");
  WriteText(Dir.File("page.html"), "<table><tr><td><img src=text.jpg width=1 height=1></td></tr></table>");
  r = JoinFails();
  EXPECT_EQ(r.Err, "Fragment \"text.jpg\" cannot be loaded: JPEG error #53.\nNot a JPEG file: starts with 0x68 0x69\n");
}

TEST_F(Join, AnOutputThatIsAFragmentIsWrongUsage) {
  const std::string first = SourcesOf(Save()).at(0);
  const auto before = ReadBytes(Dir.File(first));
  // --out names a fragment of the page, a usage error: exit 2, and the fragment's bytes must stay
  // as they were, so join checks this before writing.
  const TRun r = RunTool({"join", Dir.File("page.html"), "--out", Dir.File(first)});
  EXPECT_EQ(r.Code, 2);
  EXPECT_EQ(r.Err.rfind("mosaicer-cli: --out \"" + Dir.File(first) + "\" names the same file as the fragment \"" + first +
                            "\" of the page\n",
                        0),
            0u)
      << r.Err;
  EXPECT_EQ(ReadBytes(Dir.File(first)), before);
}

// The document's own save, read back by join's reader: every fragment in its cell's place, in
// the division's order.
TEST_F(Join, TheDocumentsSavePutsEveryCellBackInPlace) {
  // A 640x480 picture replaces the one from SetUp.
  WriteJPEG(Picture, PhotoLike(640, 480, 11), {.Quality = 95});
  TMCImage image;
  image.LoadFromFile(Picture);
  // RandomState is fixed before MakeBreakup(37), so the division repeats on every run.
  RandomState = 2024;
  image.MakeBreakup(37);
  std::string html;
  // SaveFragments writes the fragments into the frag folder and the snippet into html, with
  // "frag/" before each name.
  image.SaveFragments("frag/", Dir.File("frag"), html);
  WriteText(Dir.File("page.html"), html);
  std::vector<std::string> sources, names;
  TBitmap32 joined;
  // JoinPage is called directly with Dir.Path() as root; the callback records each src in the
  // order the reader takes them.
  JoinPage(Dir.File("page.html"), Dir.Path(), joined, [&](const std::string&, const std::string& src) { sources.push_back(src); });
  image.Breakup.ForEachCell([&](const TMCCell& cell) { names.push_back("frag/" + cell.FileName); });
  // Cell names collected in ForEachCell's order must match the reader's order exactly.
  EXPECT_EQ(sources, names);
  EXPECT_GT(PSNR(image.Bitmap, joined), kRebuilt);
  // PSNR averages over the whole picture; the largest per-channel difference staying under 128
  // catches a single fragment put in the wrong place or shifted.
  int worst = 0;
  for (std::int32_t y = 0; y < 480; ++y)
    for (std::int32_t x = 0; x < 640; ++x) {
      const TColor32 a = image.Bitmap.Pixel(x, y), b = joined.Pixel(x, y);
      for (const int d : {RedOf(a) - RedOf(b), GreenOf(a) - GreenOf(b), BlueOf(a) - BlueOf(b)}) worst = std::max(worst, std::abs(d));
    }
  EXPECT_LT(worst, 128) << "no fragment is misplaced or shifted";
}

TEST(Psnr, EqualDifferentAndKnown) {
  TBitmap32 a, b;
  a.SetSize(2, 2);
  b.SetSize(2, 2);
  a.Fill(Color32(10, 20, 30));
  b.Fill(Color32(10, 20, 30));
  // Equal bitmaps give an MSE of zero, so the PSNR is infinite.
  EXPECT_TRUE(std::isinf(PSNR(a, b)));
  b.SetPixel(0, 0, Color32(11, 20, 30));  // one sample off by one in 12: MSE 1/12
  // 10·log10(255²/(1/12)) = 10·log10(65025·12) = 10·log10(780300), about 58.9 dB.
  EXPECT_NEAR(PSNR(a, b), 10 * std::log10(255.0 * 255.0 * 12), 1e-9);
}

}  // namespace
}  // namespace mosaicer
