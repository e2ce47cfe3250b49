// Drive and file helpers of the toolbox.
#pragma once

#include <atomic>
#include <optional>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Digest.h"
#include "platform/Platform.h"

namespace vbx {

std::vector<std::string> ListLogicalDrives();
// "." or "..", the entries of a folder listing that are no children.
bool IsDotEntry(const std::string& name);
bool IsDriveReady(const std::string& drive);
bool GetDiskFree(const std::string& drive, int64_t& freeForCaller, int64_t& total,
                 int64_t& totalFree);
std::string FirstFreeDriveLetter();  // "F:" or empty
std::string PickDataDrive();         // "D:\" or empty
bool IsDirWritable(const std::string& folder);
std::string MakeTempFileName(const std::string& prefix, bool keep);
int64_t GetFileSize64(const std::string& path);
bool GetFileModified(const std::string& path, platform::LocalTime& modified);

bool ListFiles(const std::string& folder, std::vector<std::string>& list,
               const std::string& mask = "*.*", bool includeFolders = false);
bool FindFiles(const std::atomic<bool>* cancel, const std::string& folder,
               const std::vector<std::string>& masks, bool dirsOnly, bool includeFolders,
               std::vector<std::string>& list, int depthLimit);
// The same walk, handing each entry to `found` the moment it is met (in the
// order of the walk), for a caller that shows findings while the walk goes on.
void FindFilesEach(const std::atomic<bool>* cancel, const std::string& folder,
                   const std::vector<std::string>& masks, bool dirsOnly, bool includeFolders,
                   const std::function<void(const std::string&)>& found, int depthLimit);

bool CopyTree(const std::string& source, const std::string& destination);
// Copies one file through the file seam, replacing the target and making its
// folder; a failed copy leaves no partial target.
bool CopyFileOver(const std::string& source, const std::string& target);
// Moves a file into an existing folder (copy, then delete of the source).
bool MoveFileInto(const std::string& source, const std::string& target);
bool DeleteTree(const std::string& folder);
// The whole content of a file; nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& file);
// Writes beside the file and moves the copy over it, so that a failed write
// keeps the old content.
bool WriteFileSafely(const std::string& file, const std::string& bytes);
bool ReplaceInFile(const std::string& file, const std::string& oldText,
                   const std::string& newText);

// SHA-1 of the file as 40 upper-case hex digits; empty when the file is
// missing, empty or unreadable, or when the callback cancels.
std::string FileDigestHex(const std::string& file, const DigestProgress& progress = {});

// Rounds a local time to the DOS date-time form (two-second steps, years 1980-2107).
bool ToDosDateTime(const platform::LocalTime& in, platform::LocalTime& out);

}  // namespace vbx
