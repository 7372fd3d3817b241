#include "cli/Join.h"

#include <gumbo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "jpeg/PictureLoader.h"
#include "runtime/Bitmap32.h"
#include "runtime/Exceptions.h"
#include "runtime/Files.h"
#include "runtime/StrToInt.h"

namespace mosaicer {

namespace {

struct TFragment {
  std::string Src;  // as the page gives it, for messages
  std::int32_t Width = 0, Height = 0;
};

using TRows = std::vector<std::vector<TFragment>>;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

const char* AttributeOf(const GumboNode* node, const char* name) {
  const GumboAttribute* attribute = gumbo_get_attribute(&node->v.element.attributes, name);
  return attribute ? attribute->value : nullptr;
}

std::optional<std::int32_t> NumberAttribute(const GumboNode* node, const char* name) {
  const char* text = AttributeOf(node, name);
  const auto number = text ? ParseNumber<std::int32_t>(text) : std::nullopt;
  if (!number || *number < 1) return std::nullopt;
  return number;
}

bool IsElement(const GumboNode* node, GumboTag tag) {
  return node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == tag;
}

const GumboVector& ChildrenOf(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

// The first node in document order that match accepts, walked with a stack of our own: a page
// may nest deeper than the call stack goes.
template <typename F>
const GumboNode* FindFirst(const GumboNode* root, F match) {
  std::vector<const GumboNode*> stack = {root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (match(node)) return node;
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) continue;
    const GumboVector& children = ChildrenOf(node);
    for (unsigned i = children.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(children.data[i]));
  }
  return nullptr;
}

const GumboNode* FirstTable(const GumboNode* document) {
  return FindFirst(document, [](const GumboNode* n) { return IsElement(n, GUMBO_TAG_TABLE); });
}

// The fragments of one row, in document order, however deep the row nests them.
void CollectImages(const GumboNode* row, std::vector<TFragment>& cells) {
  FindFirst(row, [&cells](const GumboNode* node) {
    if (!IsElement(node, GUMBO_TAG_IMG)) return false;
    const char* src = AttributeOf(node, "src");
    TFragment fragment{src ? src : "", 0, 0};
    const auto width = NumberAttribute(node, "width"), height = NumberAttribute(node, "height");
    if (!src || !*src || !width || !height)
      throw Exception("Fragment " + Quoted(fragment.Src) + " lacks a src, or a width and height of 1 or more, in the page");
    fragment.Width = *width;
    fragment.Height = *height;
    cells.push_back(fragment);
    return false;
  });
}

// The outer table's own rows: its tr children, or those of its row groups (the parser adds a
// tbody where the page has none).
void CollectRows(const GumboNode* node, TRows& rows) {
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (IsElement(child, GUMBO_TAG_TR)) {
      rows.emplace_back();
      CollectImages(child, rows.back());
      if (rows.back().empty()) rows.pop_back();
    } else if (IsElement(child, GUMBO_TAG_TBODY) || IsElement(child, GUMBO_TAG_THEAD) || IsElement(child, GUMBO_TAG_TFOOT)) {
      CollectRows(child, rows);
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = i + 2 < text.size() && text[i] == '%' ? HexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Far above the 118 MB of a million-cell page; a larger file is refused before it is read.
constexpr std::int64_t kMaxPageBytes = std::int64_t{256} << 20;

std::string ReadPage(const std::string& path) {
  std::int64_t size = 0;
  const TFileHandle file = OpenFileForReading(path, &size);
  const auto tooLarge = [&path] {
    return Exception("The page " + Quoted(path) + " is larger than " + std::to_string(kMaxPageBytes >> 20) +
                     " MiB, larger than any page save writes, so it is refused");
  };
  if (size > kMaxPageBytes) throw tooLarge();
  std::string text;
  text.reserve(static_cast<std::size_t>(size));
  char block[65536];
  for (;;) {
    const ssize_t n = ReadRetrying(file.Fd(), block, sizeof block);
    if (n < 0) throw Exception("Cannot read file " + Quoted(path) + ". " + SysErrorMessage(errno));
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kMaxPageBytes)) throw tooLarge();  // it grew meanwhile
  }
  return text;
}

// Deeper than any page save writes (whose tables nest two deep) could ever need.
constexpr std::size_t kMaxNesting = 256;

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The parser spends time in proportion to the depth of the open elements at every tag, so a
// deeply nested page is refused before parsing, in one pass over its tags as the parser would
// tokenise them. Elements that cannot hold content, or whose end tag may be left out (a p, td
// or li is closed by the next one), do not count; every other element open counts one level.
void RefuseDeepNesting(const std::string& text, const std::string& page) {
  static const std::set<std::string> flat = {
      "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input", "keygen", "link",
      "meta", "param", "source", "track", "wbr", "html", "head", "body", "p", "li", "dt", "dd", "option", "optgroup",
      "rb", "rt", "rtc", "rp", "tr", "td", "th", "tbody", "thead", "tfoot", "colgroup", "caption"};
  static const std::set<std::string> rawText = {"script", "style", "textarea", "title", "xmp", "iframe", "noembed",
                                                "noframes"};
  std::vector<std::string> open;
  std::size_t foreign = 0;  // open svg and math elements, inside which "/>" closes an element
  const std::size_t n = text.size();
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string::npos) {
    if (text.compare(i, 4, "<!--") == 0) {
      const std::size_t end = text.find("-->", i + 4);
      if (end == std::string::npos) return;
      i = end + 3;
      continue;
    }
    const bool endTag = i + 1 < n && text[i + 1] == '/';
    std::size_t j = i + (endTag ? 2 : 1);
    if (j >= n || !IsAsciiLetter(text[j])) {
      ++i;
      continue;
    }
    std::string name;
    for (; j < n && !IsHtmlSpace(text[j]) && text[j] != '/' && text[j] != '>'; ++j) name += Lower(text[j]);
    // The attributes, as the tokeniser reads them: a quote opens a value only after "=".
    bool selfClosing = false;
    while (j < n && text[j] != '>') {
      if (text[j] == '=') {
        ++j;
        while (j < n && IsHtmlSpace(text[j])) ++j;
        if (j < n && (text[j] == '"' || text[j] == '\'')) {
          const std::size_t close = text.find(text[j], j + 1);
          j = close == std::string::npos ? n : close + 1;
          continue;
        }
      }
      selfClosing = text[j] == '/' && j + 1 < n && text[j + 1] == '>';
      ++j;
    }
    i = j;
    if (endTag) {
      const auto match = std::find(open.rbegin(), open.rend(), name);
      if (match == open.rend()) continue;
      for (auto k = open.end() - (match - open.rbegin()) - 1; k != open.end(); ++k)
        if (*k == "svg" || *k == "math") --foreign;
      open.erase(open.end() - (match - open.rbegin()) - 1, open.end());
      continue;
    }
    if (name == "plaintext") return;  // the rest is text
    if (rawText.count(name)) {
      // Up to the matching end tag, whatever its letter case.
      for (std::size_t k = i;; k += 2) {
        k = text.find("</", k);
        if (k == std::string::npos) return;
        std::size_t m = 0;
        while (m < name.size() && k + 2 + m < n && Lower(text[k + 2 + m]) == name[m]) ++m;
        if (m == name.size()) {
          i = k;
          break;
        }
      }
      continue;
    }
    if (flat.count(name) || (selfClosing && foreign > 0)) continue;
    if (name == "svg" || name == "math") ++foreign;
    open.push_back(name);
    if (open.size() > kMaxNesting)
      throw Exception("The page " + Quoted(page) + " nests its elements more than " + std::to_string(kMaxNesting) +
                      " deep, deeper than any page save writes, so it is refused");
  }
}

struct TPage {
  TRows Rows;
  std::optional<std::string> Base;  // the first <base href>, as written
};

TPage ReadRowsOfPage(const std::string& page) {
  const std::string text = ReadPage(page);
  RefuseDeepNesting(text, page);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // a broken page must not fill memory with the parser's complaints
  const std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> parsed(
      gumbo_parse_with_options(&options, text.data(), text.size()),
      [](GumboOutput* output) { gumbo_destroy_output(&kGumboDefaultOptions, output); });
  TPage result;
  if (const GumboNode* table = FirstTable(parsed->document)) CollectRows(table, result.Rows);
  if (result.Rows.empty()) throw Exception("The page " + Quoted(page) + " holds no table of fragment images");
  if (const GumboNode* base = FindFirst(parsed->document, [](const GumboNode* n) {
        return IsElement(n, GUMBO_TAG_BASE) && AttributeOf(n, "href");
      }))
    result.Base = AttributeOf(base, "href");
  return result;
}

// A URL as a browser takes it from an attribute: spaces around it dropped, tabs and line breaks
// in it removed, and neither the ?query nor the #fragment part of the file's name.
std::string UrlPathOf(const std::string& value) {
  std::size_t first = 0, last = value.size();
  while (first < last && IsHtmlSpace(value[first])) ++first;
  while (last > first && IsHtmlSpace(value[last - 1])) --last;
  std::string url;
  for (std::size_t i = first; i < last; ++i)
    if (value[i] != '\t' && value[i] != '\n' && value[i] != '\r') url += value[i];
  return url.substr(0, url.find_first_of("?#"));
}

// Where a URL leads on this machine, relative ones against folder (which ends in "/"); a URL of
// another machine fails, naming what. The path is still percent-encoded.
std::string LocalPathOf(const std::string& url, const std::string& folder, const std::string& what) {
  std::size_t colon = 0;
  while (colon < url.size() && (IsAsciiLetter(url[colon]) || (colon > 0 && (std::isdigit(static_cast<unsigned char>(url[colon])) ||
                                                                             url[colon] == '+' || url[colon] == '-' || url[colon] == '.'))))
    ++colon;
  std::string path = url;
  if (colon > 0 && colon < url.size() && url[colon] == ':') {
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) scheme += Lower(url[i]);
    path = url.substr(colon + 1);
    if (scheme != "file") throw Exception(what + " is not a file on this machine");
    if (path.rfind("//", 0) == 0) {
      const std::size_t slash = path.find('/', 2);
      const std::string host = path.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
      if (!host.empty() && host != "localhost") throw Exception(what + " is not a file on this machine");
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    return path;
  }
  if (path.rfind("//", 0) == 0) throw Exception(what + " is not a file on this machine");
  if (!path.empty() && path.front() == '/') return path;
  return folder + path;
}

}  // namespace

void JoinPage(const std::string& page, const std::string& root, TBitmap32& picture, const TFragmentCheck& check) {
  const TPage parsed = ReadRowsOfPage(page);
  const TRows& rows = parsed.Rows;
  std::int64_t width = 0, height = 0;
  for (const auto& cell : rows.front()) width += cell.Width;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::int64_t rowWidth = 0;
    for (const TFragment& cell : rows[i]) {
      if (cell.Height != rows[i].front().Height)
        throw Exception("Row " + std::to_string(i) + " is " + std::to_string(rows[i].front().Height) +
                        " pixels high, but fragment " + Quoted(cell.Src) + " is " + std::to_string(cell.Height));
      rowWidth += cell.Width;
    }
    if (rowWidth != width)
      throw Exception("The cells of row " + std::to_string(i) + " add up to " + std::to_string(rowWidth) +
                      " pixels, not the picture's " + std::to_string(width) + ": fragment " + Quoted(rows[i].back().Src) +
                      " ends it");
    height += rows[i].front().Height;
  }
  if (width > std::numeric_limits<std::int32_t>::max() || height > std::numeric_limits<std::int32_t>::max())
    throw Exception("The page's fragments make a picture too large to rebuild");
  std::string folder = root.empty() || root.back() == '/' ? root : root + "/";
  if (parsed.Base) {
    const std::string base = LocalPathOf(UrlPathOf(*parsed.Base), folder, "The page's <base href=" + Quoted(*parsed.Base) + ">");
    folder = PercentDecoded(FolderOf(base));
  }

  // Every fragment's header first: a tag that lies about a huge fragment costs no decoding.
  std::vector<std::vector<std::string>> paths(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const TFragment& cell : rows[i]) {
      const std::string url = UrlPathOf(cell.Src);
      const std::string local = LocalPathOf(url, "", "Fragment " + Quoted(cell.Src));
      const std::string path = !local.empty() && local.front() == '/' ? PercentDecoded(local) : folder + PercentDecoded(local);
      // The system would read the name only up to the zero, which is another file.
      if (path.find('\0') != std::string::npos)
        throw Exception("Fragment " + Quoted(cell.Src) + " cannot be loaded: its name holds a zero byte");
      if (check) check(path, cell.Src);
      std::int32_t w = 0, h = 0;
      try {
        ReadPictureSize(path, w, h);
      } catch (const Exception& e) {
        throw Exception("Fragment " + Quoted(cell.Src) + " cannot be loaded: " + e.what(), e.Detail());
      }
      if (w != cell.Width || h != cell.Height)
        throw Exception("Fragment " + Quoted(cell.Src) + " is " + std::to_string(w) + "x" + std::to_string(h) +
                        " pixels, but its tag says " + std::to_string(cell.Width) + "x" + std::to_string(cell.Height));
      paths[i].push_back(path);
    }
  }

  CheckMemoryFor(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * sizeof(TColor32),
                 "rebuild the picture");
  TBitmap32& joined = picture;
  joined.SetSize(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
  std::int32_t top = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::int32_t left = 0;
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      const TFragment& cell = rows[i][j];
      TBitmap32 fragment;
      try {
        LoadPictureFromFile(fragment, paths[i][j]);
      } catch (const Exception& e) {
        throw Exception("Fragment " + Quoted(cell.Src) + " cannot be loaded: " + e.what(), e.Detail());
      } catch (const std::exception& e) {
        throw Exception("Fragment " + Quoted(cell.Src) + " cannot be loaded: " + e.what());
      }
      if (fragment.Width() != cell.Width || fragment.Height() != cell.Height)
        throw Exception("Fragment " + Quoted(cell.Src) + " is " + std::to_string(fragment.Width()) + "x" +
                        std::to_string(fragment.Height()) + " pixels, but its tag says " + std::to_string(cell.Width) +
                        "x" + std::to_string(cell.Height));
      joined.Draw({left, top, left + cell.Width, top + cell.Height}, {0, 0, cell.Width, cell.Height}, fragment);
      left += cell.Width;
    }
    top += rows[i].front().Height;
  }
}

double PSNR(const TBitmap32& a, const TBitmap32& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height())
    throw Exception("The original is " + std::to_string(a.Width()) + "x" + std::to_string(a.Height()) +
                    " pixels, the rebuilt picture " + std::to_string(b.Width()) + "x" + std::to_string(b.Height()));
  const double squares = SquaredDifference(a, {0, 0, a.Width(), a.Height()}, b);
  const double samples = 3.0 * a.Width() * a.Height();
  if (squares == 0 || samples == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 * samples / squares);
}

}  // namespace mosaicer
