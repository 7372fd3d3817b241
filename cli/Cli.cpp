/*
 * Parses and runs the mosaicer-cli commands: RunCli takes the argument list, rejects an unknown
 * command, and lets ParseArguments fill a TArguments from that command's row of OptionTable. The
 * chosen command then checks its values, refuses outputs that name the same file as an input or
 * another output, and checks folders before it loads the picture into a TMCImage. Where chunks are
 * asked for, it seeds the shared RandomState, divides with MakeBreakup, and prints or writes the
 * result. Wrong usage is thrown as TUsageError and ends with exit 2 and the usage text. Other
 * failures end with exit 1 and their message.
 */
#include "cli/Cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>

#include "cli/Join.h"
#include "cli/Json.h"
#include "cli/PngWriter.h"
#include "cli/Process.h"
#include "core/MCImage.h"
#include "jpeg/PictureLoader.h"
#include "runtime/Exceptions.h"
#include "runtime/FileStream.h"
#include "runtime/Files.h"
#include "runtime/StrToInt.h"

namespace mosaicer {

namespace {

// The help text: printed on standard output for help, --help and -h, and on standard error after
// every usage error and when no arguments are given.
constexpr const char* kUsage = R"(Usage: mosaicer-cli COMMAND [OPTIONS]

Cuts a picture at random into rectangular chunks: rows of random-width cells.
A PICTURE is a JPEG (.jpg, .jpeg, .jpe), PNG (.png), WebP (.webp), Windows
bitmap (.bmp), icon (.ico) or placeable Windows metafile (.wmf, drawn at 96 dpi)
file; enhanced metafiles (.emf) are refused. Transparent parts are shown over
white.

Commands:
  info PICTURE [--json] [--as-stored]
      Loads PICTURE and prints its size in pixels and its file size in bytes,
      and the EXIF orientation and colour profile it carries, if any.

  divide (PICTURE | --size WxH) --chunks N [--seed S] [--json] [--as-stored]
      Divides PICTURE, or a picture of W by H pixels, at random into N chunks and
      prints the rows and their cells (each cell as LEFT:WIDTH in pixels).
      --seed S   start the random generator at S (0 to 4294967295) instead of
                 seeding it from the clock, so the same S gives the same division
      --json     print one JSON object:
                 {"state_before": S, "state_after": S2, "rows": [{"height": H,
                  "cells": [[left, top, width, height], ...]}, ...]}

  save PICTURE --chunks N --out FOLDER [--prefix P] [--seed S] [--html FILE]
       [--quality Q] [--format jpeg|webp] [--progressive] [--responsive]
       [--alt TEXT] [--lazy] [--page FILE] [--as-stored]
      Divides PICTURE at random into N chunks, writes every chunk as a JPEG file
      named after the picture with a random part (photo-k3j9x0qa.jpg) into FOLDER
      (created if only its last level is missing: the folder above it must
      exist, as must the folders of --html and --page; this is checked before
      the first file), and prints the one-line HTML that puts the picture back
      together on a web page.
      --prefix P   put P before every file name in the HTML (default: none;
                   give "images/" for a folder images beside the page); P is
                   a URL prefix, so a # or ? in it must be written %23, %3F,
                   and it cannot hold a line break
      --seed S     as for divide; the names are drawn right after the division
      --html FILE  write the HTML into FILE instead of standard output
      --quality Q  quality of the fragments, 1 to 100 (default 75)
      --format F   jpeg (the default) or webp: lossy WebP fragments, named
                   photo-k3j9x0qa.webp, as close to the picture as JPEG ones
                   at the same --quality; small fragments take about half
                   the bytes, large ones nearly as many
      --progressive
                   write progressive JPEG fragments
      --responsive
                   the picture scales down to the width of its container,
                   never wider than itself, keeping its proportions; the
                   page's own rules for tables and images do not change it.
                   The default HTML suits pages that do not style tables and
                   images; for a themed page or a Markdown site, use
                   --responsive
      --alt TEXT   the whole picture is one image named TEXT to screen
                   readers; the fragments stay decorative
      --lazy       the browser loads fragments lazily and decodes them
                   asynchronously (their sizes stay in the tags)
      --page FILE  also write a whole HTML page holding the HTML into FILE,
                   titled with the picture's name; the page finds the
                   fragments by --prefix relative to its own folder, so
                   without --prefix FOLDER must be the page's folder (a
                   warning says when it is not)
      On a terminal, progress is shown on standard error. A failure leaves the
      files written before it, and no half-written file. When --html or --page
      cannot be written, the HTML goes to standard output instead (exit 1).

  preview PICTURE --out FILE.png [--chunks N] [--seed S] [--box N] [--as-stored]
      Draws PICTURE scaled and centred into a white box of N by N pixels (191,
      as in the window, unless --box says otherwise) and writes the box as a PNG
      file. With --chunks, first divides the picture as divide does (--seed as
      there) and draws the division as dotted outlines over the picture.
      --box N    the side of the box, 1 to 4096

  join PAGE --out PICTURE.png [--root FOLDER] [--compare ORIGINAL] [--as-stored]
      Rebuilds the picture from a page or snippet that save wrote (also after
      it was re-indented or re-quoted), by the rows and cells of its tables,
      and writes it as a PNG file. Each src is read as a browser reads it (a
      ?query or #fragment dropped, <base href> honoured) relative to the
      page's folder, or to FOLDER. A fragment that is missing, cannot be read,
      or differs from its tag's width and height, or rows that do not add up
      to the picture, fail naming the first such fragment. A page above 256
      MiB, or nesting its elements more than 256 deep, is refused.
      --compare ORIGINAL  also print the PSNR in dB of the rebuilt picture
                          against ORIGINAL as it is shown, which must be of
                          the same size

  help, --help, -h
      Prints this text.

A JPEG PICTURE is read as viewers show it: turned upright by its EXIF
orientation and converted to sRGB from its colour profile; --as-stored reads
the stored pixels as they are instead. N is 1 to 1048576. Each
command takes only its own options, each once; "--" ends the options. An output
that is one of the command's inputs (or --html and --page naming one file) is
wrong usage. A failure prints its message on standard error and exits with 1;
wrong usage exits with 2, before anything is read or written.
)";

// Thrown for wrong usage only; RunCli turns it into "mosaicer-cli: " plus Message, then the usage
// text, and exit 2.
struct TUsageError {
  std::string Message;
};

// The command's arguments: one positional argument at most, and its own --name or --name VALUE
// options, each given once.
struct TArguments {
  // The one positional argument: the PICTURE for most commands, the PAGE for join.
  std::optional<std::string> Picture;
  // Each stays nullopt unless its option was given, so an option given with an empty value ("--out
  // ''") can be told from a missing one and refused.
  std::optional<std::string> Chunks, Seed, Size, Out, Prefix, Html, Box, Quality, Alt, Page, Root, Compare, Format;
  bool Json = false, Progressive = false, Responsive = false, Lazy = false, AsStored = false;
};

// One option a command takes: either a flag or the slot its value goes to.
struct TOption {
  const char* Name;
  // Exactly one of Flag and Value is non-null, as Flag() and Value() build them; ParseArguments
  // tests Flag first.
  bool TArguments::*Flag;
  std::optional<std::string> TArguments::*Value;
};

constexpr TOption Flag(const char* name, bool TArguments::*flag) { return {name, flag, nullptr}; }
constexpr TOption Value(const char* name, std::optional<std::string> TArguments::*value) {
  return {name, nullptr, value};
}

// Every command's own options; anything else is a usage error before anything is read. A table
// of our own rather than CLI11: its generated help and exit codes differ from the usage text and
// the exit 2 that scripts rely on, and bending them back takes more code than this.
const std::map<std::string, std::vector<TOption>>& OptionTable() {
  using A = TArguments;
  // Built once, on the first call. Its keys are the only commands: RunCli checks count() before
  // ParseArguments calls at(), which would otherwise throw std::out_of_range.
  static const std::map<std::string, std::vector<TOption>> table = {
      {"info", {Flag("--json", &A::Json), Flag("--as-stored", &A::AsStored)}},
      {"divide",
       {Value("--chunks", &A::Chunks), Value("--seed", &A::Seed), Value("--size", &A::Size), Flag("--json", &A::Json),
        Flag("--as-stored", &A::AsStored)}},
      {"save",
       {Value("--chunks", &A::Chunks), Value("--out", &A::Out), Value("--prefix", &A::Prefix), Value("--seed", &A::Seed),
        Value("--html", &A::Html), Value("--quality", &A::Quality), Value("--format", &A::Format), Flag("--progressive", &A::Progressive),
        Flag("--responsive", &A::Responsive), Value("--alt", &A::Alt), Flag("--lazy", &A::Lazy), Value("--page", &A::Page),
        Flag("--as-stored", &A::AsStored)}},
      {"preview",
       {Value("--out", &A::Out), Value("--chunks", &A::Chunks), Value("--seed", &A::Seed), Value("--box", &A::Box),
        Flag("--as-stored", &A::AsStored)}},
      {"join", {Value("--out", &A::Out), Value("--root", &A::Root), Value("--compare", &A::Compare), Flag("--as-stored", &A::AsStored)}},
  };
  return table;
}

// Needs args non-empty with args[0] a key of OptionTable. The option value is whatever word
// follows, even one starting with "-": "--prefix --x" sets Prefix to "--x".
TArguments ParseArguments(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  const std::vector<TOption>& options = OptionTable().at(command);
  TArguments parsed;
  std::set<std::string> given;
  bool optionsEnded = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only the first "--" ends the options; a later "--" falls through to the positional branch
    // like any other word.
    if (a == "--" && !optionsEnded) {
      optionsEnded = true;
    } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      const auto option = std::find_if(options.begin(), options.end(), [&a](const TOption& o) { return a == o.Name; });
      if (option == options.end()) throw TUsageError{command + " does not take " + a};
      // Duplicates are found by the exact spelling, so "--json --json" fails here before its
      // second value could overwrite the first.
      if (!given.insert(a).second) throw TUsageError{a + " is given more than once"};
      if (option->Flag) {
        parsed.*option->Flag = true;
      } else {
        if (i + 1 >= args.size()) throw TUsageError{a + " needs a value"};
        // The pre-increment consumes the value so the loop does not read it again as an option or
        // a PICTURE.
        parsed.*option->Value = args[++i];
      }
    } else if (parsed.Picture) {
      // A second positional is always an error; the message calls it a page for join, to match its
      // usage line.
      throw TUsageError{"more than one " + std::string(command == "join" ? "page" : "picture") + " given"};
    } else {
      parsed.Picture = a;
    }
  }
  return parsed;
}

// What a path names, to tell whether two paths are one file: an existing file by its device
// and inode (links followed, so a link to the picture is the picture), one that does not exist
// yet by where a write would create it, links and folder resolved.
struct TFileIdentity {
  // Exists, Regular, Device and Inode are filled only when stat succeeds; Resolved is filled only
  // when it fails.
  bool Exists = false;
  bool Regular = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  std::string Resolved;
};

// The folder a path names its last part in, without trailing "/" unless it is the root; "."
// for a bare name.
std::string FolderPart(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // FolderOf's result is taken to end in "/": its last character is dropped unless the result is
  // just "/". An empty result means the path had no folder, so ".". The loop above first strips
  // trailing slashes, so "a/b/" is treated as "a/b".
  const std::string folder = FolderOf(path);
  return folder.empty() ? "." : folder.size() == 1 ? folder : folder.substr(0, folder.size() - 1);
}

// The file a chain of symbolic links ends at, which need not exist.
std::string LinksFollowed(const std::string& path) {
  std::string current = path;
  // At most 40 hops, so a cycle of links ends instead of spinning; the last path reached is
  // returned.
  for (int hops = 0; hops < 40; ++hops) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer);
    // Stops at the first path that is not a link (readlink fails) and at a target too long for the
    // buffer.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) break;
    // readlink does not add a terminating NUL, so the string is built from the returned length.
    const std::string link(buffer, static_cast<std::size_t>(n));
    // A relative link target is relative to the folder holding the link, not to the working
    // folder.
    current = link.front() == '/' ? link : FolderPart(current) + "/" + link;
  }
  return current;
}

TFileIdentity IdentityOf(const std::string& path) {
  TFileIdentity id;
  struct stat st {};
  // stat follows links, so a link to the picture gets the picture's device and inode.
  if (::stat(path.c_str(), &st) == 0) {
    id.Exists = true;
    id.Regular = S_ISREG(st.st_mode);
    id.Device = st.st_dev;
    id.Inode = st.st_ino;
    return id;
  }
  // For a path that does not exist, dangling links are followed to where a write would land. The
  // folder is then resolved by realpath. When even the folder cannot be resolved, ExpandFileName
  // of the target is used as the key.
  const std::string target = LinksFollowed(path);
  char real[PATH_MAX];
  const std::string folder = FolderPart(target);
  id.Resolved = ::realpath(folder.c_str(), real) ? std::string(real) + "/" + FileNameOf(target)
                                                 : ExpandFileName(target);
  return id;
}

// Only a regular file (or one still to be made) can be lost: a device or a FIFO is written
// straight, so two outputs may share one.
bool SameFile(const TFileIdentity& a, const TFileIdentity& b) {
  // A path that exists never matches one that does not.
  if (a.Exists != b.Exists) return false;
  // Two existing paths match only when both are regular files on the same device and inode, so a
  // device or FIFO can be named twice.
  if (a.Exists) return a.Regular && b.Regular && a.Device == b.Device && a.Inode == b.Inode;
  return a.Resolved == b.Resolved;
}

struct TNamedPath {
  std::string Label;  // the option, or PICTURE, PAGE
  std::string Path;
};

// An output that would replace an input, or another output, is wrong usage.
void RefuseSameFiles(const std::vector<TNamedPath>& outputs, const std::vector<TNamedPath>& inputs) {
  std::vector<TNamedPath> all = outputs;
  all.insert(all.end(), inputs.begin(), inputs.end());
  std::vector<TFileIdentity> ids;
  // Every identity is taken once, before any comparing.
  for (const TNamedPath& p : all) ids.push_back(IdentityOf(p.Path));
  // Outputs come first in all, so each output is paired with every later entry. That covers output
  // against output and output against input, never input against input. With --html, --page and
  // PICTURE the pairs are (html, page), (html, PICTURE) and (page, PICTURE).
  for (std::size_t i = 0; i < outputs.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j)
      if (SameFile(ids[i], ids[j]))
        throw TUsageError{all[i].Label + " \"" + all[i].Path + "\" names the same file as " + all[j].Label + " \"" +
                          all[j].Path + "\""};
}

// Fails before the first file when a later one could not be made: the folder is missing, is
// not a folder, or refuses files. The window keeps its own rule; this is the tool's.
void CheckFolderTakesFiles(const std::string& option, const std::string& value, const std::string& folder) {
  struct stat st {};
  int error = 0;
  // errno is read at once, before later calls can change it.
  if (::stat(folder.c_str(), &st) != 0) error = errno;
  else if (!S_ISDIR(st.st_mode)) error = ENOTDIR;
  else if (::access(folder.c_str(), W_OK | X_OK) != 0) error = errno;
  else return;
  const std::string where = ExpandFileName(folder);
  // A missing folder gets its own wording; every other error carries the system message.
  if (error == ENOENT) throw Exception(option + " \"" + value + "\": the folder \"" + where + "\" does not exist");
  throw Exception(option + " \"" + value + "\": cannot make files in \"" + where + "\". " + SysErrorMessage(error));
}

// A file the tool writes with links followed: nothing to check when it is a device or FIFO.
void CheckFileCanBeMade(const std::string& option, const std::string& path) {
  struct stat st {};
  // A path that exists and is not a regular file is written straight and needs no check. One that
  // is missing or regular is checked in the folder where its last link points.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  CheckFolderTakesFiles(option, path, FolderPart(LinksFollowed(path)));
}

TLoadMode LoadModeOf(const TArguments& a) { return a.AsStored ? TLoadMode::AsStored : TLoadMode::Displayed; }

// Loads the picture and says on err what a user must know about it (a file cut short).
void LoadPicture(TMCImage& image, const TArguments& a, std::ostream& err) {
  // The mode follows --as-stored; without it the picture is read as displayed.
  image.LoadFromFile(*a.Picture, LoadModeOf(a));
  // A warning does not stop the command: the load's result is still used.
  if (!image.Facts.Warning.empty()) err << image.Facts.Warning << "\n";
}

int Info(const TArguments& a, std::ostream& out, std::ostream& err) {
  // info takes no value options, only the PICTURE and its two flags.
  if (!a.Picture) throw TUsageError{"info needs a PICTURE"};
  TMCImage image;
  LoadPicture(image, a, err);
  const TPictureFacts& facts = image.Facts;
  if (a.Json) {
    out << "{\"file_name\": " << JsonString(image.FileName) << ", \"width\": " << image.ImageWidth
        << ", \"height\": " << image.ImageHeight << ", \"file_size\": " << image.FileSize;
    // Orientation is printed only when it is non-zero, and the profile only when it is not empty.
    // The text form adds neither line otherwise.
    if (facts.Orientation) out << ", \"orientation\": " << facts.Orientation;
    if (!facts.Profile.empty()) out << ", \"profile\": " << JsonString(facts.Profile);
    // Said only of a picture decoded in part, so a plain file's line stays as it was.
    if (!facts.Warning.empty()) out << ", \"complete\": false";
    out << "}\n";
  } else {
    out << "File name:  " << image.FileName << "\n"
        << "Dimensions: " << image.ImageWidth << "x" << image.ImageHeight << " pixels\n"
        << "Size:       " << image.FileSize << " bytes\n";
    if (facts.Orientation) out << "Orientation: " << facts.Orientation << "\n";
    if (!facts.Profile.empty()) out << "Profile:    " << facts.Profile << "\n";
  }
  return 0;
}

std::int32_t ChunksOf(const TArguments& a, const char* command) {
  if (!a.Chunks) throw TUsageError{std::string(command) + " needs --chunks N"};
  // Beyond this count dividing and naming take longer than anyone waits for a web page's pieces.
  constexpr std::int32_t kMaxChunks = 1 << 20;
  // A value that does not parse as a 32-bit integer gives no number and is refused with the same
  // message as one out of range.
  const auto chunks = ParseNumber<std::int32_t>(*a.Chunks);
  // Accepts 1 to 1048576; "0", "-3" and "2000000" are all usage errors.
  if (!chunks || *chunks < 1 || *chunks > kMaxChunks)
    throw TUsageError{"--chunks takes a whole number from 1 to " + std::to_string(kMaxChunks) + ", not " + *a.Chunks};
  return *chunks;
}

std::optional<std::uint32_t> SeedOf(const TArguments& a) {
  if (!a.Seed) return std::nullopt;
  // Any value from 0 to 4294967295 parses; anything else is a usage error rather than a clock
  // seed.
  const auto seed = ParseNumber<std::uint32_t>(*a.Seed);
  if (!seed) throw TUsageError{"--seed takes a number from 0 to 4294967295, not " + *a.Seed};
  return seed;
}

void StartRandom(const std::optional<std::uint32_t>& seed) {
  // RandomState is the generator state that MakeBreakup and the fragment names draw from. Seeding
  // here makes the division and the names that follow it repeatable.
  if (seed) RandomState = *seed;
  else SeedRandomFromClock();
}

int Divide(const TArguments& a, std::ostream& out, std::ostream& err) {
  // Exactly one of PICTURE and --size is allowed.
  if (a.Picture && a.Size) throw TUsageError{"give either a PICTURE or --size, not both"};
  if (!a.Picture && !a.Size) throw TUsageError{"divide needs a PICTURE or --size WxH"};
  const std::int32_t chunks = ChunksOf(a, "divide");
  const std::optional<std::uint32_t> seed = SeedOf(a);

  TMCImage image;
  if (a.Size) {
    // Splits at the first 'x': "640x480" gives 640 and 480. "640" has no 'x' and fails, as does a
    // negative side. "0x10" gives 0 and 10, since zero sides are allowed.
    const std::size_t x = a.Size->find('x');
    const auto w = x == std::string::npos ? std::nullopt : ParseNumber<std::int32_t>(a.Size->substr(0, x));
    const auto h = x == std::string::npos ? std::nullopt : ParseNumber<std::int32_t>(a.Size->substr(x + 1));
    if (!w || !h || *w < 0 || *h < 0) throw TUsageError{"--size takes WIDTHxHEIGHT, such as 640x480, not " + *a.Size};
    image.ImageWidth = *w;
    image.ImageHeight = *h;
  } else {
    LoadPicture(image, a, err);
  }

  // Seeding comes after the load, so reading the picture cannot change the state the division
  // starts from.
  StartRandom(seed);
  // The state before and after the division is printed, so a run can be repeated with --seed set
  // to the state before.
  const std::uint32_t before = RandomState;
  image.MakeBreakup(chunks);
  const std::uint32_t after = RandomState;

  const TMCBreakup& breakup = image.Breakup;
  if (a.Json) {
    out << "{\"state_before\": " << before << ", \"state_after\": " << after << ", \"rows\": [";
    for (std::int32_t i = 0; i < breakup.RowCount(); ++i) {
      const TMCRow& row = breakup.Rows(i);
      out << (i ? ", " : "") << "{\"height\": " << row.Height << ", \"cells\": [";
      for (std::int32_t j = 0; j < row.CellCount(); ++j) {
        const TMCCell& c = row.Cells(j);
        out << (j ? ", " : "") << "[" << c.Left << ", " << c.Top << ", " << c.Width << ", " << c.Height << "]";
      }
      out << "]}";
    }
    out << "]}\n";
    return 0;
  }
  out << image.ImageWidth << "x" << image.ImageHeight << " pixels in " << chunks << " chunks, "
      << breakup.RowCount() << (breakup.RowCount() == 1 ? " row" : " rows") << " (random state " << before
      << " before, " << after << " after)\n";
  for (std::int32_t i = 0; i < breakup.RowCount(); ++i) {
    const TMCRow& row = breakup.Rows(i);
    // An empty row has no first cell, so its top is printed as 0.
    const std::int32_t top = row.CellCount() ? row.Cells(0).Top : 0;
    out << "row " << i << ": top " << top << ", height " << row.Height << ", " << row.CellCount()
        << (row.CellCount() == 1 ? " cell:" : " cells:");
    for (std::int32_t j = 0; j < row.CellCount(); ++j) out << " " << row.Cells(j).Left << ":" << row.Cells(j).Width;
    out << "\n";
  }
  return 0;
}

// Writes text as the whole file at path; the one way the tool writes a text file.
void WriteTextFile(const std::string& path, const std::string& text) {
  // WriteWholeFile returns a non-zero error code on failure; the code is turned into a system
  // message.
  if (const int error = WriteWholeFile(path, text, TLinkPolicy::Follow))
    throw Exception("Cannot write file \"" + ExpandFileName(path) + "\". " + SysErrorMessage(error));
}

// The save's settings, checked before anything is read or written.
TSaveOptions SaveOptionsOf(const TArguments& a) {
  // Options not given keep TSaveOptions' defaults.
  TSaveOptions options;
  if (a.Quality) {
    const auto quality = ParseNumber<std::int32_t>(*a.Quality);
    if (!quality || *quality < 1 || *quality > 100) throw TUsageError{"--quality takes a number from 1 to 100, not " + *a.Quality};
    options.Quality = static_cast<std::uint8_t>(*quality);
  }
  // A missing --format keeps the default format; any value other than jpeg or webp is refused.
  if (a.Format && *a.Format == "webp")
    options.Format = TFragmentFormat::Webp;
  else if (a.Format && *a.Format != "jpeg")
    throw TUsageError{"--format takes jpeg or webp, not " + *a.Format};
  // --progressive is refused with --format webp instead of being ignored.
  if (a.Progressive && options.Format == TFragmentFormat::Webp)
    throw TUsageError{"--progressive is for JPEG fragments, not WebP ones"};
  options.Progressive = a.Progressive;
  options.Html.Responsive = a.Responsive;
  options.Html.Lazy = a.Lazy;
  if (a.Alt) {
    if (a.Alt->empty()) throw TUsageError{"--alt takes the text that names the picture, not an empty one"};
    options.Html.Alt = *a.Alt;
  }
  // An empty --page or --html value is refused, so it cannot name a file "".
  if (a.Page && a.Page->empty()) throw TUsageError{"--page takes a file name"};
  if (a.Html && a.Html->empty()) throw TUsageError{"--html takes a file name"};
  return options;
}

// True when folder is the folder of file, both resolved.
bool IsFolderOf(const std::string& folder, const std::string& file) {
  // Both sides are compared by device and inode after links are followed. When either folder does
  // not exist the answer is false, so a --out that is yet to be created always triggers the
  // caller's warning.
  const TFileIdentity a = IdentityOf(folder), b = IdentityOf(FolderPart(LinksFollowed(file)));
  return a.Exists && b.Exists && a.Device == b.Device && a.Inode == b.Inode;
}

int Save(const TArguments& a, std::ostream& out, std::ostream& err, bool errIsTerminal) {
  if (!a.Picture) throw TUsageError{"save needs a PICTURE"};
  // Chunks are parsed before --out is checked, so the first usage error a user sees follows this
  // order.
  const std::int32_t chunks = ChunksOf(a, "save");
  if (!a.Out) throw TUsageError{"save needs --out FOLDER"};
  // An unset variable must not turn into the working folder.
  if (a.Out->empty()) throw TUsageError{"--out takes a folder, not an empty name"};
  // The HTML is printed as one line, so a line break in the prefix would split it.
  if (a.Prefix && a.Prefix->find_first_of("\r\n") != std::string::npos)
    throw TUsageError{"--prefix cannot hold a line break: the HTML is one line"};
  const std::optional<std::uint32_t> seed = SeedOf(a);
  const TSaveOptions options = SaveOptionsOf(a);
  std::vector<TNamedPath> outputs;
  if (a.Html) outputs.push_back({"--html", *a.Html});
  if (a.Page) outputs.push_back({"--page", *a.Page});
  // Only the PICTURE counts as an input here; the --out folder itself is checked below, not
  // compared.
  RefuseSameFiles(outputs, {{"PICTURE", *a.Picture}});

  // Every folder a file goes into is checked before the first fragment: the HTML is the only
  // record of the random names, and it comes last.
  struct stat st {};
  // An existing --out is checked itself. A missing one is checked through its parent, since save
  // creates only the last level.
  CheckFolderTakesFiles("--out", *a.Out, ::stat(a.Out->c_str(), &st) == 0 ? *a.Out : FolderPart(*a.Out));
  for (const TNamedPath& o : outputs) CheckFileCanBeMade(o.Label, o.Path);

  TMCImage image;
  LoadPicture(image, a, err);
  // The generator starts after the load, as in Divide, so the same seed gives the same cells and
  // names.
  StartRandom(seed);
  image.MakeBreakup(chunks);
  // The warning comes after the division and before any fragment is written.
  if (a.Page && !a.Prefix && !IsFolderOf(*a.Out, *a.Page))
    err << "Warning: without --prefix the page finds the fragments in its own folder, not in \"" << *a.Out
        << "\": it would show no images.\n";

  const TFragmentCount counting(chunks, errIsTerminal);
  TSaveProgress progress;
  if (errIsTerminal) {
    // Each call rewrites the same terminal line through "\r"; the line ends only when written
    // equals total.
    progress = [&err](std::int32_t written, std::int32_t total) {
      err << "\rWriting fragments: " << written << " of " << total << (written == total ? "\n" : "") << std::flush;
    };
  }
  std::string html;
  try {
    image.SaveFragments(a.Prefix.value_or(""), *a.Out, html, progress, options);
  } catch (...) {
    // A failure mid-save ends the progress line first, so RunCli's message starts on a line of its
    // own.
    if (errIsTerminal) err << "\n";
    throw;
  }
  // Should a file fail after all, the HTML still reaches standard output: it is the only record
  // of the random names.
  std::vector<std::string> failures;
  // Failures are collected instead of thrown, so the page is still tried after a failed --html and
  // the HTML still gets printed.
  const auto writeOrNote = [&failures](const std::string& path, const std::string& text) {
    try {
      WriteTextFile(path, text);
    } catch (const Exception& e) {
      failures.push_back(MessageForDisplay(e.what()));
    }
  };
  // The file gets the HTML plus a newline; without --html it goes to standard output.
  if (a.Html) writeOrNote(*a.Html, html + "\n");
  else out << html << "\n" << std::flush;
  // The page's title is the picture's file name without its folder.
  if (a.Page) writeOrNote(*a.Page, BuildHTMLPage(FileNameOf(image.FileName), html));
  if (failures.empty()) return 0;
  for (const std::string& failure : failures) err << failure << "\n";
  // With --html, any failure, even one of --page alone, also prints the HTML on standard output.
  // Without --html it was printed already. Either way the exit code is 1.
  if (a.Html) {
    out << html << "\n" << std::flush;
    err << "The HTML is printed on standard output instead.\n";
  }
  return 1;
}

int Preview(const TArguments& a, std::ostream& out, std::ostream& err) {
  if (!a.Picture) throw TUsageError{"preview needs a PICTURE"};
  if (!a.Out) throw TUsageError{"preview needs --out FILE.png"};
  if (a.Out->empty()) throw TUsageError{"--out takes a file name, not an empty one"};
  // A seed without --chunks would do nothing, so it is refused.
  if (a.Seed && !a.Chunks) throw TUsageError{"--seed goes with --chunks"};
  std::int32_t box = kPreviewBox;
  if (a.Box) {
    const auto side = ParseNumber<std::int32_t>(*a.Box);
    if (!side || *side < 1 || *side > 4096) throw TUsageError{"--box takes a side from 1 to 4096, not " + *a.Box};
    box = *side;
  }
  const bool divided = a.Chunks.has_value();
  // Without --chunks nothing is divided, and ChunksOf is never called, so its "needs --chunks"
  // error cannot arise.
  const std::int32_t chunks = divided ? ChunksOf(a, "preview") : 0;
  const std::optional<std::uint32_t> seed = SeedOf(a);

  RefuseSameFiles({{"--out", *a.Out}}, {{"PICTURE", *a.Picture}});

  TMCImage image;
  LoadPicture(image, a, err);
  // An empty bitmap is a failure (exit 1), found only after loading.
  if (image.Bitmap.Empty()) throw Exception("The picture \"" + *a.Picture + "\" is empty: it has no pixels to draw");
  if (divided) {
    StartRandom(seed);
    image.MakeBreakup(chunks);
  }
  TBitmap32 target;
  target.SetSize(box, box);
  // The box is filled white before drawing, so the parts the picture does not cover stay white.
  target.Fill(clWhite);
  image.DrawPreview(target.Canvas(), box, box, divided);
  WritePNG(*a.Out, target);

  // The layout is computed from the same picture size and box for the report line; it does not
  // draw anything.
  const TPreviewLayout layout = PreviewLayoutOf(image.ImageWidth, image.ImageHeight, box, box);
  const TRect& p = layout.Placement;
  out << *a.Out << ": " << image.ImageWidth << "x" << image.ImageHeight << " pixels shown " << layout.Width << "x"
      << layout.Height << " at (" << p.Left << ", " << p.Top << ")-(" << p.Right << ", " << p.Bottom << ") in a " << box
      << "x" << box << " box";
  if (divided) out << ", " << image.Breakup.RowCount() << (image.Breakup.RowCount() == 1 ? " row" : " rows") << " outlined";
  out << "\n";
  return 0;
}

int Join(const TArguments& a, std::ostream& out) {
  if (!a.Picture) throw TUsageError{"join needs a PAGE"};
  if (!a.Out) throw TUsageError{"join needs --out PICTURE.png"};
  if (a.Out->empty()) throw TUsageError{"--out takes a file name, not an empty one"};
  const std::string& page = *a.Picture;
  // join may not overwrite the PAGE nor the --compare picture.
  std::vector<TNamedPath> inputs = {{"PAGE", page}};
  if (a.Compare) inputs.push_back({"--compare", *a.Compare});
  RefuseSameFiles({{"--out", *a.Out}}, inputs);
  // The output's identity is taken once, before joining, and compared with each fragment's as the
  // page is read.
  const TFileIdentity output = IdentityOf(*a.Out);
  // Without --root, fragments are resolved from the page's own folder.
  const std::string root = a.Root ? *a.Root : FolderOf(page);

  TBitmap32 picture;
  // The callback gets each fragment's file path and its src from the page. Throwing TUsageError
  // from it ends the command with exit 2, though reading has already begun.
  JoinPage(page, root, picture, [&](const std::string& fragment, const std::string& src) {
    if (SameFile(output, IdentityOf(fragment)))
      throw TUsageError{"--out \"" + *a.Out + "\" names the same file as the fragment \"" + src + "\" of the page"};
  });
  std::optional<double> psnr;
  if (a.Compare) {
    TBitmap32 original;
    LoadPictureFromFile(original, *a.Compare, LoadModeOf(a));
    // The original is loaded in the same mode as the pictures; the rebuilt picture is compared
    // against it.
    psnr = PSNR(original, picture);
  }
  // The PNG is written only after the comparison, so an original that cannot be loaded leaves no
  // output file.
  WritePNG(*a.Out, picture);
  out << *a.Out << ": " << picture.Width() << "x" << picture.Height() << " pixels\n";
  if (psnr) {
    // An infinite PSNR, as for identical pictures, prints "inf"; others print with two decimals.
    if (std::isinf(*psnr)) out << "PSNR: inf dB\n";
    else out << "PSNR: " << std::fixed << std::setprecision(2) << *psnr << " dB\n";
  }
  return 0;
}

}  // namespace

// The title is escaped through HtmlAttribute; the snippet goes in as given.
std::string BuildHTMLPage(const std::string& title, const std::string& snippet) {
  return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         HtmlAttribute(title) + "</title>\n</head>\n<body>\n" + snippet + "\n</body>\n</html>\n";
}

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool errIsTerminal) {
  // No arguments at all is wrong usage: the text goes to standard error and the exit is 2.
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string& command = args[0];
  // Help is the one case that prints the usage text on standard output with exit 0.
  if (command == "help" || command == "--help" || command == "-h") {
    out << kUsage;
    return 0;
  }
  try {
    // Unknown commands are refused before ParseArguments, whose at() lookup needs a known key.
    if (!OptionTable().count(command)) throw TUsageError{"unknown command " + command};
    const TArguments arguments = ParseArguments(args);
    if (command == "info") return Info(arguments, out, err);
    if (command == "divide") return Divide(arguments, out, err);
    if (command == "save") return Save(arguments, out, err, errIsTerminal);
    if (command == "preview") return Preview(arguments, out, err);
    // The table holds five commands and four are handled above, so what is left is join.
    return Join(arguments, out);
  } catch (const TUsageError& e) {
    err << "mosaicer-cli: " << e.Message << "\n\n" << kUsage;
    return 2;
  } catch (const Exception& e) {
    err << MessageForDisplay(e.what()) << "\n";
    if (!e.Detail().empty()) err << e.Detail() << "\n";
    return 1;
  } catch (const std::bad_alloc&) {
    err << "Not enough memory.\n";
    return 1;
  } catch (const std::exception& e) {
    err << MessageForDisplay(e.what()) << "\n";
    return 1;
  }
}

}  // namespace mosaicer
