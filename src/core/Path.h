// Windows path texts (drive letters, backslashes) as UTF-8 strings.
#pragma once

#include <string>
#include <string_view>

namespace vbx::path {

inline constexpr char kDelim = '\\';

bool EndsWithDelimiter(std::string_view p);
std::string IncludeTrailingDelimiter(std::string_view p);
std::string ExcludeTrailingDelimiter(std::string_view p);
// Folder part without the trailing delimiter ("C:\a\b.txt" -> "C:\a"), except
// that a drive root keeps it ("C:\b.txt" -> "C:\").
std::string ExtractFileDir(std::string_view p);
// Folder part with its trailing delimiter ("C:\a\b.txt" -> "C:\a\").
std::string ExtractFilePath(std::string_view p);
std::string ExtractFileName(std::string_view p);
// Extension with its dot, or empty ("a.tar.gz" -> ".gz").
std::string ExtractFileExt(std::string_view p);
std::string ChangeFileExt(std::string_view p, std::string_view ext);
// a + "\" + b, with exactly one delimiter between them.
std::string Join(std::string_view a, std::string_view b);
// The drive part: "C:" for "C:\a\b", "\\server\share" for a network path; else empty.
std::string ExtractFileDrive(std::string_view p);
// "C:\" for a path that starts with a drive letter and colon, otherwise empty.
std::string DriveRoot(std::string_view p);

// Case-insensitive comparison as Windows file names compare (ASCII letters folded).
bool SameText(std::string_view a, std::string_view b);
std::string LowerAscii(std::string_view s);
std::string UpperAscii(std::string_view s);

}  // namespace vbx::path
