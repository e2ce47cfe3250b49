// Stand-in for wimlib's command-line imaging tool. Accepts exactly the command
// forms its driver builds:
//   capture|append <folder>\ <image> <name> <description> --compress=XPRESS|LZX|LZMS
//                  [--solid (LZMS only)] [--snapshot]
//   delete <image> <index>
//   info <image> <index> <name> <description>
//   optimize <image>
// and keeps a real-enough WIM file: the 248-byte header (signature, image
// count, the XML resource's size and offset) and a UTF-16 XML description with
// one IMAGE element per image, which the program's WIM reader lists. Image data
// is a small record of the captured tree written before the description. As
// the real tool, an append writes its data after what the file holds and only
// then the new description and the header, so an interrupted append leaves
// the earlier images intact; optimize rewrites the file without what no image
// uses. Progress lines are those the real tool prints.
// VBX_STANDIN_MODE: fail (every command fails at once), hang (a capture or
// append stops half-way and never ends), fail-mid (a capture or append writes
// half its data, then fails).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/StandinArgs.h"
#include "platform/win32/Win32Text.h"

namespace {

using vbx::win32::Narrow;
using vbx::win32::Widen;
using vbx::standin::PrintOem;

[[noreturn]] void Fail(int code, const std::string& message) {
  PrintOem("ERROR: " + message + "\r\n");
  std::exit(code);
}

// Gives false only when the file can't be opened. An empty file gives empty bytes, which Load then
// turns down by size.
bool ReadAll(const std::string& path, std::string& bytes) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bytes.clear();
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(h);
  return true;
}

// Writes at the offset (the file is made when missing) and cuts it there when asked.
bool WriteAt(const std::string& path, uint64_t offset, const std::string& bytes, bool truncate) {
  // OPEN_ALWAYS keeps what an existing file holds, which lets callers append data or replace the
  // header in place.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0;
  DWORD written = 0;
  if (ok && !bytes.empty())
    ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
  // The file pointer now stands just after the written bytes, so the cut falls at offset +
  // bytes.size() and not at the offset itself.
  if (ok && truncate) ok = SetEndOfFile(h) != 0;
  CloseHandle(h);
  return ok;
}

// ---------------------------------------------------------------- the file model

struct Image {
  std::string name, description;
  // dirCount includes the captured folder itself, so it is 1 for a folder without subfolders.
  uint64_t dirCount = 0, fileCount = 0, totalBytes = 0;
  uint64_t modified = 0;  // FILETIME
};

constexpr size_t kHeaderSize = 248;

// Reads a little-endian number from its highest byte down: 2C 01 gives 0x012C, or 300. The cast to
// unsigned char stops bytes from 0x80 up being sign-extended into the result. The caller makes
// sure that at + size lies within b.
uint64_t Le(const std::string& b, size_t at, int size) {
  uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The reverse of Le: 300 in 4 bytes becomes 2C 01 00 00. It overwrites and never grows b, and
// value bits beyond `size` bytes are dropped.
void Put(std::string& b, size_t at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) b[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Besides keeping the XML valid, this protects Load, which finds elements by plain text search: a
// name holding "</NAME>" or "<IMAGE " would otherwise break the listing. Quotes can stay, as the
// texts go between tags and not into attributes.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Works in one pass, so "&amp;lt;" becomes "&lt;" and is not decoded a second time. Each branch
// skips one character less than the entity's length because the loop adds the last one.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 5, "&amp;") == 0) { out += '&'; i += 4; }
    else if (text.compare(i, 4, "&lt;") == 0) { out += '<'; i += 3; }
    else if (text.compare(i, 4, "&gt;") == 0) { out += '>'; i += 3; }
    else out += text[i];
  }
  return out;
}

// Takes the first match of a tag without attributes. A missing element and an empty one both give
// an empty string, which is why Xml can leave out empty names and descriptions.
std::string Element(const std::string& block, const std::string& tag) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const size_t a = block.find(open);
  if (a == std::string::npos) return {};
  const size_t b = block.find(close, a);
  if (b == std::string::npos) return {};
  return block.substr(a + open.size(), b - a - open.size());
}

std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// The result starts with the byte order mark FF FE, and its length in bytes, mark included, is the
// description size that goes into the header.
std::string ToUtf16(const std::string& utf8) {
  const std::wstring wide = Widen(utf8);
  std::string out = "\xFF\xFE";
  for (wchar_t c : wide) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>((c >> 8) & 0xFF);
  }
  return out;
}

// The byte order mark is optional here, and an odd last byte is ignored.
std::string FromUtf16(const std::string& bytes) {
  std::wstring wide;
  size_t i = (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') ? 2 : 0;
  for (; i + 1 < bytes.size(); i += 2)
    wide += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  return Narrow(wide);
}

std::string Xml(const std::vector<Image>& images) {
  uint64_t total = 0;
  for (const auto& image : images) total += image.totalBytes;
  std::string xml = "<WIM><TOTALBYTES>" + std::to_string(total) + "</TOTALBYTES>";
  for (size_t i = 0; i < images.size(); ++i) {
    const Image& image = images[i];
    // The 64-bit time is split into two 32-bit halves, which Load joins again. Only one time is
    // kept for each image, so creation and modification carry the same value.
    const std::string time = "<HIGHPART>" + Hex32(static_cast<uint32_t>(image.modified >> 32)) +
                             "</HIGHPART><LOWPART>" + Hex32(static_cast<uint32_t>(image.modified)) + "</LOWPART>";
    // The index comes from the position in the list, so after a deletion the later images are
    // renumbered without further work.
    xml += "<IMAGE INDEX=\"" + std::to_string(i + 1) + "\"><DIRCOUNT>" + std::to_string(image.dirCount) +
           "</DIRCOUNT><FILECOUNT>" + std::to_string(image.fileCount) + "</FILECOUNT><TOTALBYTES>" +
           std::to_string(image.totalBytes) + "</TOTALBYTES><HARDLINKBYTES>0</HARDLINKBYTES><CREATIONTIME>" +
           time + "</CREATIONTIME><LASTMODIFICATIONTIME>" + time + "</LASTMODIFICATIONTIME>";
    if (!image.name.empty()) xml += "<NAME>" + Escape(image.name) + "</NAME>";
    if (!image.description.empty()) xml += "<DESCRIPTION>" + Escape(image.description) + "</DESCRIPTION>";
    xml += "</IMAGE>";
  }
  return xml + "</WIM>";
}

struct WimFile {
  std::string bytes;           // the whole file
  std::vector<Image> images;
  // Data() relies on the check in Load that xmlOffset is at least kHeaderSize; with the initial 0
  // its subtraction would wrap around.
  uint64_t xmlOffset = 0, xmlSize = 0;
  // The image data: between the header and the description.
  std::string Data() const { return bytes.substr(kHeaderSize, xmlOffset - kHeaderSize); }
};

// Images are added to wim.images without clearing it first, so the caller must pass a fresh
// WimFile. After false, its content is only partly filled and must not be used.
bool Load(const std::string& path, WimFile& wim, std::string& error) {
  if (!ReadAll(path, wim.bytes)) {
    error = "Failed to open \"" + path + "\": No such file or directory";
    return false;
  }
  // The size is tested first so that the header fields below can be read without leaving the
  // string. The signature needs its explicit length of 8, as its zeros would otherwise end it
  // after "MSWIM".
  if (wim.bytes.size() < kHeaderSize || wim.bytes.compare(0, 8, std::string("MSWIM\0\0\0", 8)) != 0) {
    error = "The file \"" + path + "\" is not a WIM file";
    return false;
  }
  // These offsets and widths must match those that Header writes.
  const uint32_t count = static_cast<uint32_t>(Le(wim.bytes, 44, 4));
  wim.xmlSize = Le(wim.bytes, 72, 7);
  wim.xmlOffset = Le(wim.bytes, 80, 8);
  // The description must lie wholly inside the file, but the file may go on after it: that is how
  // an append that never finished looks, and the earlier images still load.
  if (wim.xmlOffset < kHeaderSize || wim.xmlOffset + wim.xmlSize > wim.bytes.size()) {
    error = "The WIM file \"" + path + "\" is corrupt";
    return false;
  }
  const std::string xml = FromUtf16(wim.bytes.substr(wim.xmlOffset, wim.xmlSize));
  size_t at = 0;
  while ((at = xml.find("<IMAGE ", at)) != std::string::npos) {
    const size_t end = xml.find("</IMAGE>", at);
    if (end == std::string::npos) break;
    const std::string block = xml.substr(at, end - at);
    Image image;
    image.name = Unescape(Element(block, "NAME"));
    image.description = Unescape(Element(block, "DESCRIPTION"));
    image.dirCount = std::strtoull(Element(block, "DIRCOUNT").c_str(), nullptr, 10);
    image.fileCount = std::strtoull(Element(block, "FILECOUNT").c_str(), nullptr, 10);
    image.totalBytes = std::strtoull(Element(block, "TOTALBYTES").c_str(), nullptr, 10);
    // CREATIONTIME holds HIGHPART and LOWPART too, and comes first in what Xml writes. Cutting out
    // this element first makes the search find the right pair.
    const std::string modified = Element(block, "LASTMODIFICATIONTIME");
    image.modified = (std::strtoull(Element(modified, "HIGHPART").c_str(), nullptr, 16) << 32) |
                     std::strtoull(Element(modified, "LOWPART").c_str(), nullptr, 16);
    wim.images.push_back(image);
    at = end;
  }
  // The header's count must agree with the list. This also catches an IMAGE element without its
  // end, at which the loop above stops.
  if (wim.images.size() != count) {
    error = "The WIM file \"" + path + "\" is corrupt";
    return false;
  }
  return true;
}

// Called with zeros it makes a placeholder that Load refuses, since a description offset of 0 lies
// inside the header. A capture that stops early is therefore not taken for a finished WIM.
std::string Header(uint32_t count, uint64_t xmlOffset, uint64_t xmlSize) {
  std::string h(kHeaderSize, '\0');
  h.replace(0, 8, std::string("MSWIM\0\0\0", 8));
  Put(h, 8, 208, 4);          // header size
  Put(h, 12, 0x10D00, 4);     // version
  Put(h, 16, 0x20002, 4);     // compressed, LZX
  Put(h, 20, 32768, 4);       // chunk size
  Put(h, 40, 1, 2);           // part number
  Put(h, 42, 1, 2);           // total parts
  Put(h, 44, count, 4);
  Put(h, 72, xmlSize, 7);
  Put(h, 80, xmlOffset, 8);
  // Equal to the size at offset 72, because the description is stored uncompressed.
  Put(h, 88, xmlSize, 8);
  return h;
}

// Writes the description after the data that ends at `dataEnd`, then the header.
bool Commit(const std::string& path, uint64_t dataEnd, const std::vector<Image>& images) {
  // The order matters: the header is written last, and only if the description was, so it does not
  // point to a description that failed to be written. The first write cuts off old bytes behind
  // the new description; the second must not cut, or only the 248 header bytes would remain.
  const std::string xml = ToUtf16(Xml(images));
  return WriteAt(path, dataEnd, xml, true) &&
         WriteAt(path, 0, Header(static_cast<uint32_t>(images.size()), dataEnd, xml.size()), false);
}

// ---------------------------------------------------------------- progress

std::string Kib(uint64_t bytes) { return std::to_string(bytes / 1024) + " KiB"; }

// Prints a line for every ten percent, both ends included: 0 to 40 gives five. The leading
// carriage return makes each one overwrite the last, so callers print the line end themselves.
void Archive(uint64_t total, int from, int to) {
  for (int p = from; p <= to; p += 10) {
    PrintOem("\rArchiving file data: " + Kib(total * p / 100) + " of " + Kib(total) + " (" + std::to_string(p) + "%) done");
    Sleep(15);
  }
}

struct Tree {
  // The starting folder is not counted in dirs; CaptureOrAppend adds it.
  uint64_t dirs = 0, files = 0, bytes = 0;
  std::string listing;
};

// `folder` must end in a backslash, as "*" and names are joined straight to it. `prefix` is the
// path relative to the source, so the listing does not depend on where the source lies. Folders
// are counted but get no line of their own.
void Scan(const std::string& folder, const std::string& prefix, Tree& tree) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(Widen(folder + "*").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = Narrow(data.cFileName);
    // Entering these two would make the recursion go round without end.
    if (name == "." || name == "..") continue;
    // A junction can point back to a folder above it, so only real folders are entered.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ++tree.dirs;
      Scan(folder + name + "\\", prefix + name + "\\", tree);
    } else if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // As the real tool: a junction or symbolic link is kept as a link, never followed.
      ++tree.files;
      tree.listing += prefix + name + " ->\n";
    } else {
      ++tree.files;
      // The high half is widened before the shift, as a 32-bit value can't be shifted by 32.
      // Without it, sizes of 4 GiB and more would be wrong.
      const uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
      tree.bytes += size;
      tree.listing += prefix + name + " " + std::to_string(size) + "\n";
    }
  } while (FindNextFileW(h, &data));
  FindClose(h);
}

bool IsFolder(const std::string& path) {
  const DWORD a = GetFileAttributesW(Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Accepts a number only, and ends the process with code 18 on anything else, so callers need no
// error path. The result counts from 1 and they subtract one to reach the vector.
int Index(const std::string& text, const WimFile& wim, const std::string& path) {
  char* end = nullptr;
  const long index = std::strtol(text.c_str(), &end, 10);
  // An empty text needs its own test because strtol leaves *end at the closing zero for it; "2x"
  // is caught by *end.
  if (text.empty() || *end || index < 1 || static_cast<size_t>(index) > wim.images.size()) {
    PrintOem("ERROR: \"" + text + "\" is not a valid image in \"" + path + "\"!\r\n"
             "       Please specify a 1-based image index or image name.  To list the images\r\n"
             "       contained in the WIM archive, run\r\n\r\n"
             "           wimlib-imagex info \"" + path + "\"\r\n\r\n"
             "ERROR: Exiting with error code 18:\r\n"
             "       Tried to select an image that does not exist in the WIM.\r\n");
    std::exit(18);
  }
  return static_cast<int>(index);
}

uint64_t Now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

[[noreturn]] void Usage(const std::string& why) {
  Fail(1, "Unsupported command line: " + why);
}

int CaptureOrAppend(const std::vector<std::string>& a, const std::string& mode) {
  const bool append = a[0] == "append";
  // Six words are fixed, and --solid and --snapshot may bring the number to eight.
  if (a.size() < 6 || a.size() > 8) Usage("wrong number of arguments");
  const std::string& source = a[1];
  const std::string& path = a[2];
  if (source.empty() || source.back() != '\\') Usage("the source folder has no trailing backslash");
  if (!IsFolder(source)) Fail(1, "Failed to stat \"" + source + "\": No such file or directory");
  const std::string compress = a[5];
  std::string method;
  if (compress == "--compress=XPRESS") method = "XPRESS";
  else if (compress == "--compress=LZX") method = "LZX";
  else if (compress == "--compress=LZMS") method = "LZMS";
  else Usage("compression option " + compress);
  size_t next = 6;
  if (method == "LZMS") {
    // With the other methods --solid is not consumed here and ends up as an unexpected option
    // below.
    if (next >= a.size() || a[next] != "--solid") Usage("LZMS without --solid");
    ++next;
  }
  if (next < a.size() && a[next] == "--snapshot") ++next;
  if (next != a.size()) Usage("unexpected option " + a[next]);

  WimFile wim;
  std::string error;
  // A capture refuses an existing target, whatever it is, while an append needs one that loads.
  // Both are settled before anything is written.
  const bool exists = GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  if (append) {
    if (!Load(path, wim, error)) Fail(47, error);
  } else if (exists) {
    Fail(1, "\"" + path + "\" already exists");
  }

  Tree tree;
  PrintOem("Scanning \"" + source.substr(0, source.size() - 1) + "\"\r\n");
  Scan(source, "", tree);
  PrintOem("\r" + Kib(tree.bytes) + " scanned (" + std::to_string(tree.files) + " files, " +
           std::to_string(tree.dirs) + " directories)    \r\n");
  PrintOem("Using " + method + " compression with 2 threads\r\n");

  Image image;
  image.name = a[3];
  image.description = a[4];
  image.dirCount = tree.dirs + 1;
  image.fileCount = tree.files;
  image.totalBytes = tree.bytes;
  image.modified = Now();
  const std::string record = "IMAGE DATA\n" + tree.listing;

  // The data goes after what the file holds: the old description stays where
  // the header points until the new one is written.
  uint64_t dataEnd = kHeaderSize;
  if (append) {
    // This is the end of the file and not xmlOffset, so the old description is not overwritten.
    // Once the new header is in place, those old bytes count as part of Data(). For a 1000-byte
    // file and a 101-byte record, the halves go to 1000 and 1050 and the new description to 1101.
    dataEnd = wim.bytes.size();
  } else if (!WriteAt(path, 0, Header(0, 0, 0), true)) {
    Fail(1, "Failed to open \"" + path + "\" for writing");
  }
  // An odd size rounds down here; the second write starts at half.size(), so no byte is lost or
  // doubled.
  const std::string half = record.substr(0, record.size() / 2);
  if (!WriteAt(path, dataEnd, half, false)) Fail(1, "Failed to write \"" + path + "\"");
  Archive(tree.bytes, 0, 40);
  // Both middle modes act after the first half is on disk and before Commit. An append then still
  // shows its earlier images, and a capture leaves a file that Load refuses.
  if (mode == "hang") {
    for (;;) Sleep(1000);
  }
  if (mode == "fail-mid") {
    PrintOem("\r\nERROR: Write error: told to fail in the middle\r\n"
             "ERROR: Exiting with error code 47:\r\n       Failed to write data to a file.\r\n");
    std::exit(47);
  }
  if (!WriteAt(path, dataEnd + half.size(), record.substr(half.size()), false)) Fail(1, "Failed to write \"" + path + "\"");
  Archive(tree.bytes, 50, 100);
  PrintOem("\r\n");
  // The list grows only after all data is written, and Commit then makes the new image visible.
  wim.images.push_back(image);
  if (!Commit(path, dataEnd + record.size(), wim.images)) Fail(1, "Failed to write \"" + path + "\"");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  vbx::standin::BinaryStdout();
  const std::vector<std::string> a = vbx::standin::Arguments(argc, argv);
  vbx::standin::LogArguments("wimlib-imagex", a);
  const std::string mode = vbx::standin::ModeAsSet();
  // The arguments are logged before this exit, so a run told to fail is passed to the log as well.
  if (mode == "fail") Fail(1, "told to fail");
  if (a.empty()) Usage("no command");
  const std::string& command = a[0];
  if (command == "capture" || command == "append") return CaptureOrAppend(a, mode);

  // capture and append have returned by now; the commands below all take the image file as their
  // second word.
  if (a.size() < 2) Usage("no image file");
  const std::string& path = a[1];
  WimFile wim;
  std::string error;
  if (command == "delete") {
    if (a.size() != 3) Usage("wrong number of arguments");
    if (!Load(path, wim, error)) Fail(47, error);
    const int index = Index(a[2], wim, path);
    std::string data = wim.Data();
    PrintOem("Using LZX compression with 2 threads\r\n");
    Archive(data.size(), 0, 100);
    PrintOem("\r\n");
    // Deleting image 2 of 3 erases begin() + 1, and the old image 3 becomes number 2 in the new
    // description.
    wim.images.erase(wim.images.begin() + (index - 1));
    // Everything up to the old description is written back unchanged, so the deleted image leaves
    // the list while the size of the data area stays the same.
    if (!WriteAt(path, 0, wim.bytes.substr(0, wim.xmlOffset), true) ||
        !Commit(path, wim.xmlOffset, wim.images))
      Fail(1, "Failed to write \"" + path + "\"");
    return 0;
  }
  if (command == "info") {
    if (a.size() != 5) Usage("wrong number of arguments");
    if (!Load(path, wim, error)) Fail(47, error);
    const int index = Index(a[2], wim, path);
    // This must be a reference: Commit writes wim.images, and changes to a copy would be lost.
    Image& image = wim.images[index - 1];
    PrintOem("Setting the NAME property of image " + std::to_string(index) + " to \"" + a[3] + "\".\r\n");
    PrintOem("Setting the DESCRIPTION property of image " + std::to_string(index) + " to \"" + a[4] + "\".\r\n");
    image.name = a[3];
    image.description = a[4];
    // The description is rewritten where it was and the image data is not touched. If the new
    // texts are shorter, the cut in Commit removes the rest of the old description.
    if (!Commit(path, wim.xmlOffset, wim.images)) Fail(1, "Failed to write \"" + path + "\"");
    return 0;
  }
  if (command == "optimize") {
    if (a.size() != 2) Usage("wrong number of arguments");
    if (!Load(path, wim, error)) Fail(47, error);
    PrintOem("\"" + path + "\" original size: " + Kib(wim.bytes.size()) + "\r\n");
    PrintOem("Using LZX compression with 2 threads\r\n");
    // Only the data before the description belongs to an image: what follows
    // it (an unfinished append) goes.
    const std::string data = wim.Data();
    Archive(data.size(), 0, 100);
    PrintOem("\r\n");
    // wim.bytes is a copy in memory, so the file can be cut while its start is written back.
    // Commit then adds a description rebuilt from the loaded list.
    if (!WriteAt(path, 0, wim.bytes.substr(0, wim.xmlOffset), true) ||
        !Commit(path, wim.xmlOffset, wim.images))
      Fail(1, "Failed to write \"" + path + "\"");
    std::string after;
    // Read again from disk, so that the size printed is that of the finished file; wim.bytes still
    // has the original size for the comparison.
    ReadAll(path, after);
    PrintOem("\"" + path + "\" optimized size: " + Kib(after.size()) + "\r\n");
    // The sizes are unsigned, so the difference would wrap to a huge number if the rebuilt
    // description made the file larger; 0 is shown instead. From 5120 to 3072 bytes it prints 2
    // KiB.
    PrintOem("Space saved: " + Kib(wim.bytes.size() > after.size() ? wim.bytes.size() - after.size() : 0) + "\r\n");
    return 0;
  }
  // Usage does not return, so no exit code is needed after it.
  Usage("unknown command " + command);
}
