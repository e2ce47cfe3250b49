// Text helpers of the toolbox: sizes, versions, safe file names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"

namespace vbx {

// "512 bytes", "1.5 KB", "2,048.0 GB"; empty for a negative count.
std::string FormatByteSize(int64_t bytes, const platform::NumberFormat& format);
std::string FormatByteSize(int64_t bytes);  // with the user's separators

// 0 equal, 1 when a is newer, 2 when b is newer, 255 when either has no components.
int CompareVersion(std::string_view a, std::string_view b);

// Every component below the drive root made safe for a file name.
std::string SanitizeFileName(std::string_view path);

// 1-based position of the last occurrence of part in text; 0 when absent.
size_t LastPos(std::string_view text, std::string_view part);

// 0 for A/a ... 25 for Z/z from the first character; -1 otherwise.
int DriveIndex(std::string_view text);

// Levels below the drive root: C:\a is 1, C:\a\b is 2.
int PathDepth(std::string_view path);

std::string Trim(std::string_view s);
// Every occurrence replaced, compared case-insensitively (ASCII letters only).
std::string ReplaceNoCase(const std::string& text, const std::string& from, const std::string& to);

// The lines of a text split at CR LF, LF or a lone CR. A break at the very end
// adds no empty last line; empty lines between breaks stay.
std::vector<std::string> SplitLines(std::string_view text);
// The pieces between separators, trimmed; empty pieces are dropped.
std::vector<std::string> SplitTrimmed(std::string_view text, char separator);

// Base64 with the standard alphabet and "=" padding.
std::string Base64Encode(std::string_view bytes);
// Nothing for a text that is not whole Base64 (a length that is no multiple
// of four, a character outside the alphabet, padding before the end).
std::optional<std::string> Base64Decode(std::string_view text);

// Percent-encoding for a form field: letters, digits and "-_.~" stay, every
// other byte becomes "%XX" (upper-case hex).
std::string UrlEncode(std::string_view text);

// The Windows version name ("Windows 7", "Windows Server 2012 R2", "Unknown").
std::string OsNameFromVersion(const platform::OsVersion& v);
// The product name without "Windows Server"/"Windows", cut before the first blank.
std::string OsShortNameFrom(std::string_view osName);

}  // namespace vbx
