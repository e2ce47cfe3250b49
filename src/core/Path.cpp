#include "core/Path.h"

namespace vbx::path {

namespace {

constexpr std::string_view kFolderDelims = "\\:";   // ends a folder part
constexpr std::string_view kExtDelims = ".\\:";     // the extension search stops here

// Index of the last character of p that is one of delims; npos when none.
size_t LastDelimiter(std::string_view p, std::string_view delims) {
  return p.find_last_of(delims);
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool EndsWithDelimiter(std::string_view p) { return !p.empty() && p.back() == kDelim; }

std::string IncludeTrailingDelimiter(std::string_view p) {
  std::string r(p);
  if (!EndsWithDelimiter(p)) r += kDelim;
  return r;
}

std::string ExcludeTrailingDelimiter(std::string_view p) {
  if (EndsWithDelimiter(p)) p.remove_suffix(1);
  return std::string(p);
}

std::string ExtractFileDir(std::string_view p) {
  size_t i = LastDelimiter(p, kFolderDelims);
  if (i == std::string_view::npos) return {};
  // Drop the delimiter itself unless it follows the drive colon (or another
  // delimiter, as in a UNC prefix) or starts the path: "C:\" and "\" stay roots.
  if (i > 0 && p[i] == kDelim && kFolderDelims.find(p[i - 1]) == std::string_view::npos) {
    return std::string(p.substr(0, i));
  }
  return std::string(p.substr(0, i + 1));
}

std::string ExtractFilePath(std::string_view p) {
  size_t i = LastDelimiter(p, kFolderDelims);
  return i == std::string_view::npos ? std::string() : std::string(p.substr(0, i + 1));
}

std::string ExtractFileName(std::string_view p) {
  size_t i = LastDelimiter(p, kFolderDelims);
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string ExtractFileExt(std::string_view p) {
  size_t i = LastDelimiter(p, kExtDelims);
  if (i == std::string_view::npos || p[i] != '.') return {};
  return std::string(p.substr(i));
}

std::string ChangeFileExt(std::string_view p, std::string_view ext) {
  size_t i = LastDelimiter(p, kExtDelims);
  std::string r(i != std::string_view::npos && p[i] == '.' ? p.substr(0, i) : p);
  r += ext;
  return r;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  // One delimiter is dropped on each side, so "\\" + "server" keeps its UNC prefix.
  if (EndsWithDelimiter(a)) a.remove_suffix(1);
  if (!b.empty() && b.front() == kDelim) b.remove_prefix(1);
  std::string r;
  r.reserve(a.size() + 1 + b.size());
  r.append(a);
  r += kDelim;
  r.append(b);
  return r;
}

std::string DriveRoot(std::string_view p) {
  if (p.size() >= 2 && IsAsciiLetter(p[0]) && p[1] == ':') return std::string{p[0], ':', kDelim};
  return {};
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

std::string LowerAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = LowerChar(c);
  return r;
}

std::string UpperAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = UpperChar(c);
  return r;
}

}  // namespace vbx::path

namespace vbx::path {

std::string ExtractFileDrive(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return std::string(p.substr(0, 2));
  // "\\server\share\..." -> "\\server\share"
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    size_t server = p.find('\\', 2);
    if (server == std::string_view::npos) return std::string(p);
    size_t share = p.find('\\', server + 1);
    return std::string(p.substr(0, share));
  }
  return {};
}

}  // namespace vbx::path
