// The command-line tool's commands, output formats and exit codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "cli/Cli.h"
#include "core/MCImage.h"
#include "jpeg/ColourProfile.h"
#include "jpeg/PictureLoader.h"
#include "jpeg/WebpEncoder.h"
#include "runtime/Exceptions.h"
#include "tests/cli/CliRun.h"
#include "tests/cli/ReadPng.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/NamedRows.h"
#include "tests/support/TestPictures.h"

namespace mosaicer {
namespace {

using namespace mosaicer::testing;


// Runs the command-line tool through RunTool, which returns the exit code, standard output and
// standard error, and checks each command (info, divide, save, preview, join) for its text and
// JSON output, the files it writes and its exit status. Success exits 0, a failure exits 1 with
// the message alone on standard error, and wrong usage exits 2 with the usage text. Each Cli test
// starts from its own temporary folder holding a 640x480 photo-like JPEG, with that file's byte
// count kept as text. Some tests compare fragments byte for byte with cjpeg or cwebp and skip when
// those tools are absent. HtmlForms and HtmlPage call the HTML writers directly, and the preview
// tests redraw the box through TMCImage to compare pixels; FileCount counts the entries of one
// folder.
std::size_t FileCount(const std::string& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

class Cli : public ::testing::Test {
protected:
  // The size is taken from the bytes actually written, so every expected "bytes" line follows
  // whatever the encoder produced rather than a fixed number.
  void SetUp() override {
    Picture = Dir.File("photo.jpg");
    WriteJPEG(Picture, PhotoLike(640, 480));
    Size = std::to_string(ReadBytes(Picture).size());
  }
  // Dir is a fresh temporary folder per test; Picture is its photo.jpg and Size that file's length
  // in decimal.
  TTempDir Dir;
  std::string Picture, Size;
};

// Both forms of info: the text form has a line per fact, and the JSON form is one line with the
// keys in a fixed order.
TEST_F(Cli, InfoShowsWhatTheWindowShows) {
  const TRun r = RunTool({"info", Picture});
  EXPECT_EQ(r.Code, 0);
  EXPECT_NE(r.Out.find("640x480 pixels\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find(Size + " bytes\n"), std::string::npos) << r.Out;
  EXPECT_EQ(RunTool({"info", Picture, "--json"}).Out, "{\"file_name\": \"" + Picture +
                                                       "\", \"width\": 640, \"height\": 480, \"file_size\": " + Size + "}\n");
  // A download cut short still loads, and the tool says so; the exit status stays.
  const auto bytes = ReadBytes(Picture);
  // Keeping only the first 9000 bytes cuts the JPEG partway through its data.
  WriteBytes(Dir.File("cut.jpg"), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 9000));
  const TRun cut = RunTool({"info", Dir.File("cut.jpg"), "--json"});
  // Loading a cut picture still succeeds, so the code stays 0; the warning goes to standard error
  // and the JSON gains "complete": false.
  EXPECT_EQ(cut.Code, 0);
  EXPECT_NE(cut.Out.find(", \"complete\": false}"), std::string::npos) << cut.Out;
  EXPECT_EQ(cut.Err.rfind("The picture ends early: the rows below ", 0), 0u) << cut.Err;
  EXPECT_NE(cut.Err.find(" are grey.\n"), std::string::npos) << cut.Err;
}

// The picture carries an ICC profile read from a fixed system path and an EXIF orientation of 6,
// under which the stored 64x48 pixels are shown as 48x64.
TEST_F(Cli, APhotoIsReadTurnedAndInSRGBUnlessAsStored) {
  const auto icc = ReadBytes("/usr/share/color/icc/compatibleWithAdobeRGB1998.icc");
  const std::string profile = ProfileDescription(icc);
  ASSERT_FALSE(profile.empty());
  // The profile is embedded first, and then the EXIF block is added as a segment around that JPEG.
  WriteBytes(Picture, WithSegment(WithICCProfile(EncodeJPEG(PhotoLike(64, 48)), icc), 1, ExifPayload(6)));
  const TRun text = RunTool({"info", Picture});
  // Width and height are swapped from the stored 64x48, which shows that info reports the turned
  // picture.
  EXPECT_NE(text.Out.find("48x64 pixels\n"), std::string::npos) << text.Out;
  EXPECT_NE(text.Out.find("Orientation: 6\nProfile:    " + profile + "\n"), std::string::npos) << text.Out;
  const std::string size = std::to_string(ReadBytes(Picture).size());
  EXPECT_EQ(RunTool({"info", Picture, "--json"}).Out,
            "{\"file_name\": \"" + Picture + "\", \"width\": 48, \"height\": 64, \"file_size\": " + size +
                ", \"orientation\": 6, \"profile\": \"" + profile + "\"}\n");
  // --as-stored skips the turn, so info, divide and preview all report the stored 64x48 size.
  EXPECT_NE(RunTool({"info", Picture, "--as-stored"}).Out.find("64x48 pixels\n"), std::string::npos);
  EXPECT_NE(RunTool({"divide", Picture, "--chunks", "4", "--seed", "1"}).Out.find("48x64 pixels in 4 chunks"), std::string::npos);
  EXPECT_NE(RunTool({"divide", Picture, "--chunks", "4", "--as-stored"}).Out.find("64x48 pixels"), std::string::npos);
  EXPECT_NE(RunTool({"preview", Picture, "--out", Dir.File("p.png"), "--as-stored"}).Out.find(": 64x48 pixels shown"),
            std::string::npos);
  // Six fragments go into f and the snippet into page.html, and the page is then joined back
  // below.
  const TRun saved = RunTool({"save", Picture, "--chunks", "6", "--seed", "2", "--out", Dir.File("f"), "--prefix", "f/",
                              "--html", Dir.File("page.html"), "--quality", "95"});
  ASSERT_EQ(saved.Code, 0) << saved.Err;
  // Against the picture as shown the page is close; as stored the sizes do not even agree.
  const TRun shown = RunTool({"join", Dir.File("page.html"), "--out", Dir.File("j.png"), "--compare", Picture});
  EXPECT_NE(shown.Out.find("48x64 pixels\nPSNR: "), std::string::npos) << shown.Out << shown.Err;
  // stod parses the number that follows "PSNR: " and stops at its first non-numeric character;
  // above 35 dB counts as close.
  EXPECT_GT(std::stod(shown.Out.substr(shown.Out.find("PSNR: ") + 6)), 35.0);
  // As stored, the original is 64x48 while the joined page is 48x64, so the comparison fails with
  // exit 1.
  EXPECT_EQ(RunTool({"join", Dir.File("page.html"), "--out", Dir.File("j.png"), "--compare", Picture, "--as-stored"}).Code, 1);
}

// Orientation and Profile lines appear only when the picture has an orientation or a profile.
TEST_F(Cli, InfoSaysNothingNewForAPlainPicture) {
  const TRun r = RunTool({"info", Picture});
  EXPECT_EQ(r.Out.find("Orientation"), std::string::npos);
  EXPECT_EQ(r.Out.find("Profile"), std::string::npos);
}

// Sizes past 2 and 4 GiB are shown as they are, not wrapped to 32 bits.
class CliLargeFile : public Cli, public ::testing::WithParamInterface<std::int64_t> {};

// truncate extends the JPEG with zero bytes to the given size, and info must report that exact
// size in both forms.
TEST_P(CliLargeFile, InfoShowsTheTrueSize) {
  const std::int64_t size = GetParam();
  ASSERT_EQ(::truncate(Picture.c_str(), size), 0);
  const std::string bytes = std::to_string(size);
  EXPECT_NE(RunTool({"info", Picture}).Out.find("Size:       " + bytes + " bytes\n"), std::string::npos) << bytes;
  EXPECT_NE(RunTool({"info", Picture, "--json"}).Out.find("\"file_size\": " + bytes + "}"), std::string::npos) << bytes;
}

// The sizes 3<<30 and 20<<30 pass 2 GiB and 4 GiB respectively; the name function shifts back by
// 30, so 3<<30 becomes "3GiB". The empty prefix leaves names such as
// CliLargeFile.InfoShowsTheTrueSize/3GiB.
INSTANTIATE_TEST_SUITE_P(, CliLargeFile,
                         ::testing::Values(std::int64_t{3} << 30, std::int64_t{20} << 30),
                         [](const ::testing::TestParamInfo<std::int64_t>& row) { return std::to_string(row.param >> 30) + "GiB"; });

// With --size no picture is read. A fixed seed fixes the whole division: each cell is [left, top,
// width, height]. The row widths sum to 200 (77+123, 58+142, 16+101+83), the heights sum to 101
// (33+33+35) and the cells number 7 (2+2+3).
TEST_F(Cli, DivideAsJson) {
  const TRun r = RunTool({"divide", "--size", "200x101", "--chunks", "7", "--seed", "12345", "--json"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Out,
            "{\"state_before\": 12345, \"state_after\": 2377737157, \"rows\": ["
            "{\"height\": 33, \"cells\": [[0, 0, 77, 33], [77, 0, 123, 33]]}, "
            "{\"height\": 33, \"cells\": [[0, 33, 58, 33], [58, 33, 142, 33]]}, "
            "{\"height\": 35, \"cells\": [[0, 66, 16, 35], [16, 66, 101, 35], [117, 66, 83, 35]]}]}\n");
}

// 4294967295 is the largest seed accepted (4294967296 is refused as usage). Four chunks of 640x480
// make two rows of 240, and the second row, numbered 1, starts at 240.
TEST_F(Cli, DivideAPicture) {
  const TRun r = RunTool({"divide", Picture, "--chunks", "4", "--seed", "4294967295"});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out.rfind("640x480 pixels in 4 chunks, 2 rows (random state 4294967295 before", 0), 0u) << r.Out;
  EXPECT_NE(r.Out.find("row 1: top 240, height 240, 2 cells: 0:"), std::string::npos) << r.Out;
}

// A failure message ends in a newline and has no "mosaicer-cli: " prefix, unlike usage errors. The
// .gif name is refused by its extension alone, and the file does not even exist.
TEST_F(Cli, FailuresPrintTheMessageAndExit1) {
  TRun r = RunTool({"info", Dir.File("x.gif")});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "Unknown picture file extension (.gif)\n");
  WriteBytes(Dir.File("text.jpg"), {'h', 'i'});
  r = RunTool({"info", Dir.File("text.jpg")});
  EXPECT_EQ(r.Code, 1);
  // A two-byte text file reaches the JPEG library, whose error number comes first and whose
  // explanation follows on the next line.
  EXPECT_EQ(r.Err, "JPEG error #53.\nNot a JPEG file: starts with 0x68 0x69\n") << "the library's explanation follows";
  // Three pixels of width cannot hold the sixteen chunks, which is a failure (exit 1) rather than
  // a usage error.
  r = RunTool({"divide", "--size", "3x480", "--chunks", "16", "--seed", "1"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "A picture of 3x480 pixels is too small for 16 chunks.\n");
}

TEST_F(Cli, WrongUsageExits2WithTheUsage) {
  // The cases cover a missing or unknown command, a missing picture, an option from another
  // command, both a picture and --size, malformed sizes and counts (a leading space included),
  // seeds outside 0..4294967295, an option without its value, two pictures, --box outside 1..4096
  // or not a number, and preview or divide given options that belong elsewhere.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"frobnicate"},
      {"info"},
      {"info", Picture, "--chunks", "4"},
      {"divide", Picture},
      {"divide", "--chunks", "4"},
      {"divide", Picture, "--size", "4x4", "--chunks", "4"},
      {"divide", "--size", "4by4", "--chunks", "4"},
      {"divide", "--size", "4x", "--chunks", "4"},
      {"divide", "--size", "4x4", "--chunks", "four"},
      {"divide", "--size", "4x4", "--chunks", " 4"},
      {"divide", "--size", "4x4", "--chunks", "4", "--seed", "-1"},
      {"divide", "--size", "4x4", "--chunks", "4", "--seed", "4294967296"},
      {"divide", "--size", "4x4", "--chunks"},
      {"info", Picture, Picture},
      {"preview", Picture},
      {"preview", "--out", "x.png"},
      {"preview", Picture, "--out", "x.png", "--box", "0"},
      {"preview", Picture, "--out", "x.png", "--box", "4097"},
      {"preview", Picture, "--out", "x.png", "--box", "big"},
      {"preview", Picture, "--out", "x.png", "--seed", "3"},
      {"preview", Picture, "--out", "x.png", "--json"},
      {"preview", Picture, "--out", "x.png", "--size", "4x4"},
      {"divide", "--size", "4x4", "--chunks", "4", "--out", "x.png"},
  };
  for (const auto& args : wrong) {
    const TRun r = RunTool(args);
    // The first argument and the argument count identify which case failed.
    EXPECT_EQ(r.Code, 2) << (args.empty() ? "(nothing)" : args[0]) << " " << args.size();
    EXPECT_NE(r.Err.find("Usage: mosaicer-cli"), std::string::npos);
  }
  // --help is not an error: it exits 0 and writes to standard output, and the text must name every
  // command and option listed.
  const TRun help = RunTool({"--help"});
  EXPECT_EQ(help.Code, 0);
  for (const char* word : {"info", "divide", "save", "preview", "--size", "--chunks", "--seed", "--json", "--out", "--prefix",
                           "--html", "--box"})
    EXPECT_NE(help.Out.find(word), std::string::npos) << word;
}

TEST_F(Cli, SaveWritesTheFragmentsAndPrintsTheHtml) {
  const std::string folder = Dir.File("out");
  TRun r = RunTool({"save", Picture, "--chunks", "16", "--out", folder, "--prefix", "out/", "--seed", "7"});
  EXPECT_EQ(r.Code, 0) << r.Err;
  // Without a terminal on standard error the tool writes nothing there during a successful save.
  EXPECT_EQ(r.Err, "") << "no progress when standard error is not a terminal";
  ASSERT_EQ(r.Out.back(), '\n');
  // The only newline is the final one, so the whole snippet is a single line.
  EXPECT_EQ(r.Out.find('\n'), r.Out.size() - 1) << "the HTML is one line";
  EXPECT_EQ(r.Out.rfind("<table border=\"0\" cellspacing=\"0\" cellpadding=\"0\" width=\"640\" height=\"480\">", 0), 0u);
  // There is one file per chunk, each referenced in the snippet as prefix plus file name and each
  // decoding to three colour components.
  EXPECT_EQ(FileCount(folder), 16u);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(r.Out.find("src=\"out/" + name + "\""), std::string::npos) << name;
    EXPECT_EQ(DecodeReferenceRGB(ReadBytes(entry.path().string())).Components, 3);
  }

  // The same seed gives the same division and names; --html writes the same text to a file.
  const std::string again = Dir.File("again");
  // The true argument is the run in which progress is expected on standard error, counting from "1
  // of 16" up to "16 of 16" with a closing newline.
  const TRun h = RunTool({"save", Picture, "--chunks", "16", "--out", again, "--prefix", "out/", "--seed", "7", "--html",
                          Dir.File("page.html")},
                         true);
  EXPECT_EQ(h.Code, 0) << h.Err;
  // With --html standard output stays empty, and the file must equal the earlier snippet exactly,
  // so the same seed yields the same names.
  EXPECT_EQ(h.Out, "");
  const auto page = ReadBytes(Dir.File("page.html"));
  EXPECT_EQ(std::string(page.begin(), page.end()), r.Out);
  EXPECT_NE(h.Err.find("Writing fragments: 1 of 16"), std::string::npos) << h.Err;
  EXPECT_NE(h.Err.find("Writing fragments: 16 of 16\n"), std::string::npos) << h.Err;
}

TEST_F(Cli, SaveFailuresExit1AndLeaveNoFile) {
  // plain is an ordinary file, so plain/out cannot be made below it.
  WriteBytes(Dir.File("plain"), {'x'});
  // Every folder is checked before the first fragment, and the message names the folder.
  TRun r = RunTool({"save", Picture, "--chunks", "4", "--out", Dir.File("plain/out"), "--seed", "1"});
  EXPECT_EQ(r.Code, 1);
  // The message quotes the option and its value, then the nearest folder that cannot take files,
  // then the system's reason.
  EXPECT_EQ(r.Err, "--out \"" + Dir.File("plain/out") + "\": cannot make files in \"" + Dir.File("plain") +
                       "\". Not a directory.\n");
  EXPECT_EQ(r.Out, "");
  // Only the last folder of --out is made; a missing parent is reported by name.
  r = RunTool({"save", Picture, "--chunks", "4", "--out", Dir.File("site/images")});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "--out \"" + Dir.File("site/images") + "\": the folder \"" + Dir.File("site") + "\" does not exist.\n");

  r = RunTool({"save", Picture, "--chunks", "4", "--out", Dir.File("f"), "--html", Dir.File("typo/page.html")});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "--html \"" + Dir.File("typo/page.html") + "\": the folder \"" + Dir.File("typo") + "\" does not exist.\n");
  // The --html folder is checked before any fragment is written, so --out f is never even created.
  EXPECT_FALSE(std::filesystem::exists(Dir.File("f"))) << "no fragment before the HTML's folder is known to be there";

  WriteJPEG(Dir.File("thin.jpg"), PhotoLike(3, 480));
  // The size check fails before the output folder is made, so g does not exist afterwards.
  r = RunTool({"save", Dir.File("thin.jpg"), "--chunks", "16", "--out", Dir.File("g")});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "A picture of 3x480 pixels is too small for 16 chunks.\n");
  EXPECT_FALSE(std::filesystem::exists(Dir.File("g")));

  // A missing picture, --chunks or --out, a missing --out value or a non-numeric seed are usage
  // errors.
  for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
           {"save", "--chunks", "4", "--out", "x"},
           {"save", Picture, "--out", "x"},
           {"save", Picture, "--chunks", "4"},
           {"save", Picture, "--chunks", "4", "--out"},
           {"save", Picture, "--chunks", "4", "--out", "x", "--seed", "s"},
       }) {
    EXPECT_EQ(RunTool(wrong).Code, 2) << wrong.size();
  }
}

// Usage errors: each command takes only its own options, each once, and the values that make
// sense; refused with exit 2 before the picture is read or the folder made.
struct TUsageCase {
  // Name labels the case.
  const char* Name;
  std::vector<std::string> Args;  // "PIC" stands for the picture, "OUT" for a folder never made
};

class CliUsage : public Cli, public ::testing::WithParamInterface<TUsageCase> {};

// A symbolic link and a hard link to the picture are made for every case, so refusals of the same
// file under another name can be checked.
TEST_P(CliUsage, RefusedWithExit2BeforeAnythingIsWritten) {
  std::vector<std::string> args = GetParam().Args;
  std::filesystem::create_symlink(Picture, Dir.File("link.jpg"));
  std::filesystem::create_hard_link(Picture, Dir.File("hard.jpg"));
  for (std::string& a : args) {
    if (a == "PIC") a = Picture;
    if (a == "OUT") a = Dir.File("out");
    // LINK becomes the symbolic link and HARD the hard link; NEW is a page name that must not
    // exist after the run.
    if (a == "LINK" || a == "HARD") a = Dir.File(a == "LINK" ? "link.jpg" : "hard.jpg");
    if (a == "NEW") a = Dir.File("new.html");
  }
  // After a refused run the picture is unchanged, neither new.html nor the out folder exists,
  // standard output is empty, and standard error starts with "mosaicer-cli: " and holds the usage.
  const auto before = ReadBytes(Picture);
  const TRun r = RunTool(args);
  EXPECT_EQ(ReadBytes(Picture), before) << "the picture is never written";
  EXPECT_FALSE(std::filesystem::exists(Dir.File("new.html")));
  EXPECT_EQ(r.Code, 2) << r.Err;
  EXPECT_EQ(r.Err.rfind("mosaicer-cli: ", 0), 0u) << r.Err;
  EXPECT_NE(r.Err.find("Usage: mosaicer-cli"), std::string::npos);
  EXPECT_EQ(r.Out, "");
  EXPECT_FALSE(std::filesystem::exists(Dir.File("out")));
}

const std::vector<std::string> kSave = {"save", "PIC", "--chunks", "4", "--out", "OUT"};
// Appends the extra arguments after a minimal valid save, so each case differs from a working
// command by what it adds.
std::vector<std::string> SaveWith(std::vector<std::string> extra) {
  std::vector<std::string> args = kSave;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The limits shown: chunks from 1 to 1048576, quality an integer from 1 to 100, no empty --alt,
// --page or --out, --progressive without a value and not with webp, no gif or upper-case format, a
// prefix without CR or LF, and no output that is the picture or the page under any name.
INSTANTIATE_TEST_SUITE_P(
    Options, CliUsage,
    ::testing::Values(
        TUsageCase{"DivideHtml", {"divide", "--size", "4x4", "--chunks", "4", "--html", "x"}},
        TUsageCase{"DividePrefix", {"divide", "--size", "4x4", "--chunks", "4", "--prefix", "p"}},
        TUsageCase{"SaveJson", SaveWith({"--json"})},
        TUsageCase{"SaveBox", SaveWith({"--box", "100"})},
        TUsageCase{"SaveSize", SaveWith({"--size", "4x4"})},
        TUsageCase{"PreviewPrefix", {"preview", "PIC", "--out", "OUT", "--prefix", "p"}},
        TUsageCase{"PreviewQuality", {"preview", "PIC", "--out", "OUT", "--quality", "50"}},
        TUsageCase{"InfoLazy", {"info", "PIC", "--lazy"}},
        TUsageCase{"JoinChunks", {"join", "PIC", "--out", "OUT", "--chunks", "4"}},
        TUsageCase{"RepeatedChunks", {"divide", "--size", "4x4", "--chunks", "4", "--chunks", "4"}},
        TUsageCase{"RepeatedJson", {"info", "PIC", "--json", "--json"}},
        TUsageCase{"RepeatedOut", SaveWith({"--out", "OUT"})},
        TUsageCase{"RepeatedFlag", SaveWith({"--lazy", "--lazy"})},
        TUsageCase{"DivideChunks0", {"divide", "--size", "30x40", "--chunks", "0"}},
        TUsageCase{"DivideChunksNegative", {"divide", "--size", "30x40", "--chunks", "-1"}},
        TUsageCase{"DivideChunksAboveLimit", {"divide", "--size", "30x40", "--chunks", "1048577"}},
        TUsageCase{"DivideChunksLargest", {"divide", "--size", "30x40", "--chunks", "2147483647"}},
        TUsageCase{"SaveChunks0", {"save", "PIC", "--chunks", "0", "--out", "OUT"}},
        TUsageCase{"SaveChunksAboveLimit", {"save", "PIC", "--chunks", "1048577", "--out", "OUT"}},
        TUsageCase{"PreviewChunks0", {"preview", "PIC", "--out", "OUT", "--chunks", "0"}},
        TUsageCase{"PreviewChunksNegative", {"preview", "PIC", "--out", "OUT", "--chunks", "-5"}},
        TUsageCase{"Quality0", SaveWith({"--quality", "0"})},
        TUsageCase{"Quality101", SaveWith({"--quality", "101"})},
        TUsageCase{"QualityWord", SaveWith({"--quality", "high"})},
        TUsageCase{"QualityFraction", SaveWith({"--quality", "7.5"})},
        TUsageCase{"QualityMissing", SaveWith({"--quality"})},
        TUsageCase{"AltMissing", SaveWith({"--alt"})},
        TUsageCase{"AltEmpty", SaveWith({"--alt", ""})},
        TUsageCase{"PageMissing", SaveWith({"--page"})},
        TUsageCase{"PageEmpty", SaveWith({"--page", ""})},
        TUsageCase{"ProgressiveWithValue", SaveWith({"--progressive", "yes"})},
        TUsageCase{"FormatGif", SaveWith({"--format", "gif"})},
        TUsageCase{"FormatUpperCase", SaveWith({"--format", "WEBP"})},
        TUsageCase{"ProgressiveWebp", SaveWith({"--format", "webp", "--progressive"})},
        TUsageCase{"JoinWithoutPage", {"join", "--out", "OUT"}},
        TUsageCase{"JoinWithoutOut", {"join", "PIC"}},
        TUsageCase{"JoinTwoPages", {"join", "PIC", "PIC", "--out", "OUT"}},
        TUsageCase{"SaveOutEmpty", {"save", "PIC", "--chunks", "4", "--out", ""}},
        TUsageCase{"PreviewOutEmpty", {"preview", "PIC", "--out", ""}},
        TUsageCase{"JoinOutEmpty", {"join", "PIC", "--out", ""}},
        TUsageCase{"PrefixWithNewline", SaveWith({"--prefix", "images/\n"})},
        TUsageCase{"PrefixWithReturn", SaveWith({"--prefix", "a\rb/"})},
        TUsageCase{"HtmlIsThePicture", SaveWith({"--html", "PIC"})},
        TUsageCase{"PageIsThePicture", SaveWith({"--page", "PIC"})},
        TUsageCase{"HtmlIsALinkToThePicture", SaveWith({"--html", "LINK"})},
        TUsageCase{"PageIsAHardLinkOfThePicture", SaveWith({"--page", "HARD"})},
        TUsageCase{"HtmlAndPageOneNewFile", SaveWith({"--html", "NEW", "--page", "NEW"})},
        TUsageCase{"PreviewOutIsThePicture", {"preview", "PIC", "--out", "PIC"}},
        TUsageCase{"PreviewOutIsALinkToThePicture", {"preview", "LINK", "--out", "HARD"}},
        TUsageCase{"JoinOutIsThePage", {"join", "PIC", "--out", "LINK"}},
        TUsageCase{"JoinOutIsTheOriginal", {"join", "NEW", "--out", "PIC", "--compare", "HARD"}}),
    testing::TRowName());

TEST_F(Cli, AClashNamesBothAndDoubleDashEndsTheOptions) {
  // For a clash, the message names both options and both paths.
  TRun r = RunTool({"preview", Picture, "--out", Picture});
  EXPECT_EQ(r.Err.rfind("mosaicer-cli: --out \"" + Picture + "\" names the same file as PICTURE \"" + Picture + "\"\n", 0), 0u)
      << r.Err;
  // After "--" the word "--json" is the picture's name; it has no extension, and the message shows
  // "(.)".
  r = RunTool({"info", "--", "--json"});
  EXPECT_EQ(r.Code, 1) << "after -- it is the picture's name";
  EXPECT_EQ(r.Err, "Unknown picture file extension (.)\n");
  // A second word after "--" is a second picture, which is a usage error.
  r = RunTool({"info", "--", Picture, "--json"});
  EXPECT_EQ(r.Code, 2) << "one picture only";
}

// Counts 1 and 1048576 both pass parsing; the second then fails on this 30x40 picture with exit 1,
// not 2, which shows that the upper bound is inclusive.
TEST_F(Cli, ChunkLimitsAreInclusive) {
  EXPECT_EQ(RunTool({"divide", "--size", "30x40", "--chunks", "1", "--seed", "1"}).Code, 0);
  const TRun r = RunTool({"divide", "--size", "30x40", "--chunks", "1048576"});
  EXPECT_EQ(r.Code, 1) << "the largest count is taken, and then too many for the picture";
  EXPECT_EQ(r.Err, "A picture of 30x40 pixels is too small for 1048576 chunks.\n");
}

TEST_F(Cli, HelpNamesEveryNewOption) {
  const TRun help = RunTool({"--help"});
  for (const char* word : {"join", "--quality", "--format", "webp", ".bmp", ".png", "--progressive", "--responsive", "--alt", "--lazy", "--page", "--root",
                           "--compare", "--as-stored", "1048576"})
    EXPECT_NE(help.Out.find(word), std::string::npos) << word;
}

// What cjpeg writes from the picture's own decoded pixels; empty when cjpeg is not installed.
std::vector<std::uint8_t> CjpegOf(const TTempDir& dir, const std::string& picture, const std::string& options) {
  // The shell's "command -v" returns nonzero when cjpeg is not found on PATH; in.ppm is written
  // only when it is found.
  if (std::system("command -v cjpeg >/dev/null 2>&1") != 0) return {};
  TMCImage image;
  image.LoadFromFile(picture);
  // A binary PPM: "P6", then width and height, then the maximum sample 255, then three bytes per
  // pixel, row by row.
  const std::string header = "P6\n" + std::to_string(image.ImageWidth) + " " + std::to_string(image.ImageHeight) + "\n255\n";
  std::vector<std::uint8_t> ppm(header.begin(), header.end());
  // The pixels come from the picture as TMCImage loads it, so cjpeg encodes exactly what the tool
  // encodes.
  for (std::int32_t y = 0; y < image.ImageHeight; ++y)
    for (std::int32_t x = 0; x < image.ImageWidth; ++x) {
      const TColor32 c = image.Bitmap.Pixel(x, y);
      ppm.insert(ppm.end(), {RedOf(c), GreenOf(c), BlueOf(c)});
    }
  WriteBytes(dir.File("in.ppm"), ppm);
  const std::string command = "cjpeg " + options + " -outfile '" + dir.File("cjpeg.jpg") + "' '" + dir.File("in.ppm") + "'";
  // A failed cjpeg run also returns empty, and the caller then skips as if cjpeg were absent.
  if (std::system(command.c_str()) != 0) return {};
  return ReadBytes(dir.File("cjpeg.jpg"));
}

// Options are added to the save command; Cjpeg is the matching cjpeg option text.
struct TQualityCase {
  const char* Name;
  std::vector<std::string> Options;
  std::string Cjpeg;
};

class CliQuality : public Cli, public ::testing::WithParamInterface<TQualityCase> {};

TEST_P(CliQuality, TheFragmentIsWhatCjpegWrites) {
  // The fixed options must match the tool's own JPEG writer for the bytes to be equal.
  const std::string expectedOptions = GetParam().Cjpeg + " -optimize -dct int -sample 2x2";
  const std::vector<std::uint8_t> expected = CjpegOf(Dir, Picture, expectedOptions);
  if (expected.empty()) GTEST_SKIP() << "cjpeg is not installed (Debian: libjpeg-turbo-progs)";
  // A single chunk makes the one fragment cover the whole 640x480 picture.
  std::vector<std::string> args = {"save", Picture, "--chunks", "1", "--out", Dir.File("f"), "--seed", "2"};
  args.insert(args.end(), GetParam().Options.begin(), GetParam().Options.end());
  const TRun r = RunTool(args);
  ASSERT_EQ(r.Code, 0) << r.Err;
  const std::vector<std::string> sources = SourcesOf(r.Out);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_TRUE(ReadBytes(Dir.File("f/" + sources[0])) == expected) << expectedOptions;
}

// Without --quality the tool must write what cjpeg writes at quality 75.
INSTANTIATE_TEST_SUITE_P(Encoder, CliQuality,
                         ::testing::Values(TQualityCase{"Default", {}, "-quality 75"},
                                           TQualityCase{"Lowest", {"--quality", "1"}, "-quality 1"},
                                           TQualityCase{"Middle", {"--quality", "42"}, "-quality 42"},
                                           TQualityCase{"Highest", {"--quality", "100"}, "-quality 100"},
                                           TQualityCase{"Progressive", {"--progressive"}, "-quality 75 -progressive"},
                                           TQualityCase{"ProgressiveAt90", {"--progressive", "--quality", "90"},
                                                        "-quality 90 -progressive"}),
                         testing::TRowName());

// The WebP encoder writes what cwebp writes from the same pixels at the same quality.
TEST_F(Cli, WebpEncoderWritesWhatCwebpWrites) {
  if (std::system("command -v cwebp >/dev/null 2>&1") != 0) GTEST_SKIP() << "cwebp is not installed (Debian: webp)";
  // Empty options still make CjpegOf write in.ppm, which is then the input for cwebp.
  CjpegOf(Dir, Picture, "");  // only for its in.ppm
  ASSERT_EQ(std::system(("cwebp -quiet -q 60 -m 2 '" + Dir.File("in.ppm") + "' -o '" + Dir.File("c.webp") + "'").c_str()), 0);
  TBitmap32 picture;
  LoadPictureFromFile(picture, Picture);
  TMemoryStream encoded;
  // The fragment rectangle is the whole 640x480 picture at quality 60, the same number given to
  // cwebp with -q.
  EncodeWebPFragment(picture, {0, 0, 640, 480}, 60, &encoded);
  EXPECT_TRUE(encoded.Bytes() == ReadBytes(Dir.File("c.webp")));
}

// At the same --quality, a page of WebP fragments comes back within half a dB of a page of JPEG
// ones (PSNR from join --compare), in fewer bytes.
class CliWebpFidelity : public Cli, public ::testing::WithParamInterface<TQualityCase> {};

TEST_P(CliWebpFidelity, NearJpegAndLighter) {
  // Rewriting the source at quality 85 changes the pixels that both formats are measured against.
  WriteJPEG(Picture, PhotoLike(640, 480), {.Quality = 85});  // where WebP at the same number lost 0.7 dB
  double psnr[2] = {};
  std::uintmax_t bytes[2] = {};
  // Index 0 is JPEG and index 1 is WebP; each run saves 64 chunks with seed 9 into its own folder
  // and page, then joins and compares against the picture.
  for (const int webp : {0, 1}) {
    const std::string format = webp ? "webp" : "jpeg", out = Dir.File(format);
    std::vector<std::string> args = {"save", Picture, "--chunks", "64", "--seed", "9", "--format", format,
                                     "--out", out, "--prefix", format + "/", "--html", out + ".html"};
    args.insert(args.end(), GetParam().Options.begin(), GetParam().Options.end());
    ASSERT_EQ(RunTool(args).Code, 0);
    const TRun joined = RunTool({"join", out + ".html", "--out", out + ".png", "--compare", Picture});
    ASSERT_NE(joined.Out.find("PSNR: "), std::string::npos) << joined.Out << joined.Err;
    psnr[webp] = std::stod(joined.Out.substr(joined.Out.find("PSNR: ") + 6));
    // The total fragment bytes per format are the sum of the file sizes in that format's folder.
    for (const auto& entry : std::filesystem::directory_iterator(out)) bytes[webp] += entry.file_size();
  }
  // WebP may lose at most 0.5 dB of PSNR but must use fewer bytes.
  EXPECT_GE(psnr[1], psnr[0] - 0.5);
  EXPECT_LT(bytes[1], bytes[0]);
}

INSTANTIATE_TEST_SUITE_P(Qualities, CliWebpFidelity,
                         ::testing::Values(TQualityCase{"Low", {"--quality", "30"}, ""}, TQualityCase{"Default", {}, ""},
                                           TQualityCase{"High", {"--quality", "95"}, ""}),
                         testing::TRowName());

// The exact markup of every form, on one band of two cells.
class HtmlForms : public ::testing::Test {
protected:
  // A white 300x60 picture with a single row, built by hand, of two cells 120 and 180 wide; each
  // cell is given as left, top, width, height and an empty file name.
  void SetUp() override {
    Image.Bitmap.SetSize(300, 60);
    Image.Bitmap.Fill(clWhite);
    Image.ImageWidth = 300;
    Image.ImageHeight = 60;
    TMCRow& row = Image.Breakup.Rows(Image.Breakup.AddRow());
    row.Height = 60;
    row.Cells(row.AddCell()) = {0, 0, 120, 60, ""};
    row.Cells(row.AddCell()) = {120, 0, 180, 60, ""};
  }
  // SaveFragments writes the fragments into Dir with the prefix "i/" and fills in each cell's file
  // name, which A and B read back for the expected src values.
  std::string Save(bool responsive, const std::string& alt, bool lazy) {
    TSaveOptions options;
    options.Html.Responsive = responsive;
    options.Html.Alt = alt;
    options.Html.Lazy = lazy;
    std::string result;
    Image.SaveFragments("i/", Dir.Path(), result, {}, options);
    A = Image.Breakup.Rows(0).Cells(0).FileName;
    B = Image.Breakup.Rows(0).Cells(1).FileName;
    return result;
  }
  TTempDir Dir;
  TMCImage Image;
  std::string A, B;
};

TEST_F(HtmlForms, AltNamesTheOuterTableAndEscapesTheText) {
  const std::string html = Save(false, "Tom & \"Jerry\" <3", false);
  // The alternative text goes only on the outer table as role="img" with aria-label, and &, " and
  // < become entities.
  EXPECT_EQ(html.rfind("<table border=\"0\" cellspacing=\"0\" cellpadding=\"0\" width=\"300\" height=\"60\" role=\"img\" "
                       "aria-label=\"Tom &amp; &quot;Jerry&quot; &lt;3\"><tr height=\"60\">",
                       0),
            0u)
      << html;
  // The search restarts 60 characters past the first aria-label, so any second occurrence would be
  // found.
  EXPECT_EQ(html.find("aria-label", 60 + html.find("aria-label")), std::string::npos) << "named once";
  // Each image keeps an empty alt, so the page is named once.
  EXPECT_NE(html.find("alt=\"\" style=\"display:block\" src=\"i/" + B + "\" />"), std::string::npos) << html;
  // A line break in the name keeps the HTML on one line.
  const std::string broken = Save(false, "two\nlines\r", false);
  // LF and CR become &#10; and &#13;, and no raw line break is left anywhere in the snippet.
  EXPECT_NE(broken.find("aria-label=\"two&#10;lines&#13;\""), std::string::npos) << broken;
  EXPECT_EQ(broken.find_first_of("\r\n"), std::string::npos);
}

// Lazy loading adds loading and decoding attributes but keeps width and height, so the layout is
// reserved before the images arrive.
TEST_F(HtmlForms, LazyKeepsTheSizes) {
  const std::string html = Save(false, "", true);
  EXPECT_NE(html.find("<img border=\"0\" width=\"120\" height=\"60\" alt=\"\" loading=\"lazy\" decoding=\"async\" "
                      "style=\"display:block\" src=\"i/" + A + "\" />"),
            std::string::npos)
      << html;
}

// In the responsive form the table has no pixel width and stops at max-width 300px, the row keeps
// the 300/60 aspect ratio, and each image grows in proportion to its width (120 against 180).
TEST_F(HtmlForms, ResponsiveExactly) {
  const std::string html = Save(true, "A", true);
  EXPECT_EQ(html,
            "<table border=\"0\" cellspacing=\"0\" cellpadding=\"0\" role=\"img\" aria-label=\"A\" "
            "style=\"all:unset;display:block;direction:ltr;width:100%;max-width:300px\">"
            "<tbody style=\"display:contents\">"
            "<tr style=\"all:unset;display:flex;aspect-ratio:300/60\">"
            "<td style=\"display:contents\"><img width=\"120\" height=\"60\" alt=\"\" loading=\"lazy\" "
            "decoding=\"async\" style=\"all:unset;flex:120;min-width:0\" src=\"i/" + A + "\" /></td>"
            "<td style=\"display:contents\"><img width=\"180\" height=\"60\" alt=\"\" loading=\"lazy\" "
            "decoding=\"async\" style=\"all:unset;flex:180;min-width:0\" src=\"i/" + B + "\" /></td>"
            "</tr></tbody></table>");
}

// The page title is the escaped picture name, and the snippet goes on its own line inside the
// body.
TEST(HtmlPage, AWholePageWithAnEscapedTitle) {
  EXPECT_EQ(BuildHTMLPage("a&b <c>.jpg", "<table></table>"),
            "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>a&amp;b &lt;c&gt;.jpg</title>\n</head>\n<body>\n<table></table>\n</body>\n</html>\n");
}

TEST_F(Cli, PageHoldsTheSnippetAndTheSnippetStillPrints) {
  const TRun r = RunTool({"save", Picture, "--chunks", "4", "--out", Dir.File("f"), "--prefix", "f/", "--seed", "3",
                          "--page", Dir.File("index.html"), "--responsive"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  const auto bytes = ReadBytes(Dir.File("index.html"));
  const std::string page(bytes.begin(), bytes.end());
  // The page holds the printed snippet without its final newline, titled with the picture's file
  // name only.
  EXPECT_EQ(page, BuildHTMLPage("photo.jpg", r.Out.substr(0, r.Out.size() - 1)));
  // No warning is printed, because the prefix finds fragments that lie below the page's folder.
  EXPECT_EQ(r.Err, "") << "the fragments are below the page's folder and found by the prefix";
  // A page whose folder is missing is refused before the first fragment.
  const TRun failed = RunTool({"save", Picture, "--chunks", "4", "--out", Dir.File("g"), "--page", Dir.File("none/index.html")});
  EXPECT_EQ(failed.Code, 1);
  EXPECT_EQ(failed.Err, "--page \"" + Dir.File("none/index.html") + "\": the folder \"" + Dir.File("none") + "\" does not exist.\n");
  EXPECT_FALSE(std::filesystem::exists(Dir.File("g")));
  // Without a prefix the page looks in its own folder.
  for (const bool beside : {true, false}) {
    // beside true puts the fragments in the page's own folder (given with a trailing slash) and
    // gives no warning; false puts them in h, and the warning then starts standard error while the
    // exit stays 0.
    const TRun w = RunTool({"save", Picture, "--chunks", "4", "--out", beside ? Dir.Path() + "/" : Dir.File("h"), "--page",
                            Dir.File("index.html")});
    ASSERT_EQ(w.Code, 0) << w.Err;
    EXPECT_EQ(w.Err.find("Warning: without --prefix the page finds the fragments in its own folder"),
              beside ? std::string::npos : 0u)
        << w.Err;
  }
}

TEST_F(Cli, PreviewWritesTheBoxAsPNG) {
  const std::string png = Dir.File("box.png");
  const TRun r = RunTool({"preview", Picture, "--out", png, "--chunks", "16", "--seed", "7"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // With no --box the box is 191x191: 640x480 scaled by 191/640 becomes 191x143. It is centred
  // vertically, (191-143)/2 = 24, so it spans rows 24 to 167, and 16 chunks give 4 outlined rows.
  EXPECT_EQ(r.Out, png + ": 640x480 pixels shown 191x143 at (0, 24)-(191, 167) in a 191x191 box, 4 rows outlined\n");
  // The same box drawn here through the document.
  TMCImage image;
  image.LoadFromFile(Picture);
  // Setting RandomState to 7 before MakeBreakup gives the same division as --seed 7.
  RandomState = 7;
  image.MakeBreakup(16);
  TBitmap32 box;
  box.SetSize(191, 191);
  box.Fill(Color32(255, 255, 255));
  // The white box is drawn with outlines on; every pixel of the written PNG must match.
  image.DrawPreview(box.Canvas(), 191, 191, true);
  const TSamples written = ReadPNG(png);
  ASSERT_EQ(written.Width, 191);
  ASSERT_EQ(written.Height, 191);
  for (int y = 0; y < 191; ++y)
    for (int x = 0; x < 191; ++x) ASSERT_EQ(PixelOf(written, x, y), box.Pixel(x, y)) << x << "," << y;
  EXPECT_EQ(PixelOf(written, 5, 5), Color32(255, 255, 255)) << "the box starts white";
}

TEST_F(Cli, PreviewWithoutChunksAndInAnotherBox) {
  const std::string png = Dir.File("plain.png");
  TRun r = RunTool({"preview", Picture, "--out", png, "--box", "64"});
  ASSERT_EQ(r.Code, 0) << r.Err;
  // In a 64 box the picture is 64x48, and (64-48)/2 = 8 puts the first picture row at 8, so row 7
  // stays white.
  EXPECT_EQ(r.Out, png + ": 640x480 pixels shown 64x48 at (0, 8)-(64, 56) in a 64x64 box\n");
  const TSamples written = ReadPNG(png);
  EXPECT_EQ(written.Width, 64);
  EXPECT_EQ(PixelOf(written, 0, 7), Color32(255, 255, 255));
  EXPECT_NE(PixelOf(written, 0, 8), Color32(255, 255, 255));
}

TEST_F(Cli, PreviewFailures) {
  const std::string thin = Dir.File("thin.jpg");
  // A 2x1000 picture scaled to the 191-pixel box height is about 0.38 pixels wide, and drawing it
  // fails.
  WriteJPEG(thin, Uniform(2, 1000, 9, 9, 9));
  const std::string png = Dir.File("thin.png");
  TRun r = RunTool({"preview", thin, "--out", png});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "Canvas does not allow drawing.\n");
  EXPECT_FALSE(std::filesystem::exists(png)) << "no file for a failed preview";
  WriteBytes(Dir.File("empty.jpg"), {});
  r = RunTool({"preview", Dir.File("empty.jpg"), "--out", png});
  EXPECT_EQ(r.Code, 1);
  // An empty file is refused by name before any drawing.
  EXPECT_EQ(r.Err, "The picture \"" + Dir.File("empty.jpg") + "\" is empty: it has no pixels to draw.\n");
  r = RunTool({"preview", Picture, "--out", Dir.File("no/such/folder/box.png")});
  EXPECT_EQ(r.Code, 1);
  // The message begins with the path and the system's reason, so only its start is compared.
  EXPECT_EQ(r.Err.rfind("Cannot create file \"" + Dir.File("no/such/folder/box.png") + "\". No such file or directory", 0), 0u) << r.Err;
}

TEST_F(Cli, PreviewThatCannotBeWrittenWholeLeavesNoFile) {
  // A file size limit stands in for a full disk: writes past it fail with EFBIG.
  const std::string png = Dir.File("cut.png");
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ turns a write past the limit into a failed write instead of a signal that
  // ends the process.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // 200 bytes is set, and the old limit and handler are put back right after the run so later
  // tests can write freely.
  small.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const TRun r = RunTool({"preview", Picture, "--out", png});
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err.rfind("Cannot write file \"" + png + "\".", 0), 0u) << r.Err;
  // A preview that fails while writing removes its partial file.
  EXPECT_FALSE(std::filesystem::exists(png));
}

}  // namespace
}  // namespace mosaicer
