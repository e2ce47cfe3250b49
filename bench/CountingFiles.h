// Read-only host files for the native benchmarks: a POSIX implementation of
// the platform's file interface that counts every byte, read, seek and open.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace vbx::bench {

// Serves host files through the platform interface and tallies the traffic in one shared set of
// counters. CountingFileSystem::Open hands out a CountingFile for each successful read-only open,
// and that object adds its own reads and seeks to g_count. The totals run on across files until a
// caller clears them, so a benchmark resets g_count just before the measured step and reads it
// right after. Calls that would change the disk are refused.
struct Counters {
  uint64_t bytesRead = 0, reads = 0, seeks = 0, opens = 0;
};
// Being inline, this is one object for all source files that include the header. The counters are
// plain integers without locking, so counted reads belong on one thread.
inline Counters g_count;

// Takes over the descriptor and closes it when destroyed, so the caller must not close it as well.
class CountingFile : public platform::IFile {
 public:
  explicit CountingFile(int fd) : fd_(fd) {}
  ~CountingFile() override { close(fd_); }
  int64_t Read(void* buffer, size_t count) override {
    const ssize_t n = ::read(fd_, buffer, count);
    // A failed read returns -1, which the cast would turn into an enormous count, so just positive
    // results are added.
    if (n > 0) g_count.bytesRead += static_cast<uint64_t>(n);
    // Calls are counted whatever their result, including the one that finds the end of the file.
    ++g_count.reads;
    return n;
  }
  bool Write(const void*, size_t) override { return false; }
  bool Seek(uint64_t position) override {
    ++g_count.seeks;
    return lseek(fd_, static_cast<off_t>(position), SEEK_SET) >= 0;
  }
  std::optional<uint64_t> Position() override {
    // Moving by 0 from the current place reports the offset without changing it, and it is not
    // counted as a seek.
    const off_t p = lseek(fd_, 0, SEEK_CUR);
    if (p < 0) return std::nullopt;
    return static_cast<uint64_t>(p);
  }
  std::optional<uint64_t> Size() override {
    struct stat st;
    // Asks for the metadata, so the read position stays put. A sparse file reports its full
    // length, holes included.
    if (fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }
  bool Truncate() override { return false; }

 private:
  int fd_;
};

// Read-only: opens host paths as given; the rest of the interface is unused
// by the listing and refuses.
class CountingFileSystem : public platform::IFileSystem {
 public:
  std::optional<uint32_t> Attributes(const std::string& p) override {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return std::nullopt;
    return S_ISDIR(st.st_mode) ? platform::kAttrDirectory : platform::kAttrArchive;
  }
  bool SetAttributes(const std::string&, uint32_t) override { return false; }
  std::vector<platform::DirEntry> List(const std::string&, const std::string&) override { return {}; }
  std::optional<platform::DirEntry> FirstMatch(const std::string&) override { return std::nullopt; }
  std::unique_ptr<platform::IFile> Open(const std::string& p, platform::OpenMode mode) override {
    // Other modes are turned away before the host is touched, so no file is created or truncated.
    if (mode != platform::OpenMode::ReadShared) return nullptr;
    const int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0) return nullptr;
    ++g_count.opens;
    return std::make_unique<CountingFile>(fd);
  }
  bool RemoveFile(const std::string&) override { return false; }
  uint32_t MakeDir(const std::string&) override { return 5; }
  bool RemoveDir(const std::string&) override { return false; }
  bool RenameFile(const std::string&, const std::string&) override { return false; }
  uint32_t CopyOver(const std::string&, const std::string&) override { return 5; }
  bool SetLabel(const std::string&, const std::string&) override { return false; }
  std::string CreateTempFile(const std::string&, const std::string&) override { return {}; }
  std::optional<platform::LocalTime> UtcToLocal(int64_t fileTimeUtc) override {
    // File times count 100 ns steps from 1601, Unix times seconds from 1970, and 11,644,473,600
    // seconds lie between. For example 116444736000000000 / 10000000 - 11644473600 = 0, the start
    // of 1970. The division drops fractions of a second.
    const time_t t = static_cast<time_t>(fileTimeUtc / 10000000LL - 11644473600LL);
    tm parts{};
    // Uses the time zone of the host, so the same file time can give different parts on another
    // machine.
    if (!localtime_r(&t, &parts)) return std::nullopt;
    // tm counts years from 1900 and months from 0: 126 and 11 become 2026 and 12.
    return platform::LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                               parts.tm_hour,        parts.tm_min,     parts.tm_sec};
  }
  std::string FileVersion(const std::string&) override { return {}; }
  std::optional<std::string> IniRead(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  bool IniWrite(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  bool IniDeleteKey(const std::string&, const std::string&, const std::string&) override { return false; }
  std::vector<std::string> IniSections(const std::string&) override { return {}; }
};

}  // namespace vbx::bench
