// Containers of WIM files over the Windows imaging library: open a file and
// read its image list, and mount or unmount one image into a folder. Where
// the library is missing every operation fails with a clear text; listing the
// images of a file does not need it (TWinImagingClass reads the file itself).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Wimgapi.h"

namespace vbx {

class TWinImagingClass;

// One image of an opened container: its index and the file's library handle.
class TWIMImage {
 public:
  TWIMImage(uint32_t index, uintptr_t fileHandle) : Index(index), FileHandle(fileHandle) {}
  ~TWIMImage();
  TWIMImage(const TWIMImage&) = delete;
  TWIMImage& operator=(const TWIMImage&) = delete;

  const uint32_t Index;
  const uintptr_t FileHandle;  // owned by the container
  uintptr_t ImageHandle = 0;   // owned here, when an image was loaded
  std::string Xml;
};
using TWIMImageList = std::vector<std::unique_ptr<TWIMImage>>;

// Folders below a drive root whose files a capture never takes, in the order tried.
inline constexpr const char* kWimSkippedPaths[] = {
    "$windows.~bt", "$windows.~ls", "winpepge.sys", "Windows\\CSC", "Recycled", "Recycler",
    "$Recycle.Bin", "System Volume Information", "swapfile.sys", "pagefile.sys", "hiberfil.sys"};
// True when the library should skip the file (it lies in one of the places above).
bool IsSkippedCapturePath(const std::string& file);

class TWIMContainer {
 public:
  // Without a file name the container opens an existing file named later;
  // with one it opens it, or creates it when it does not exist. Errors go to
  // the owner's LastError (and this object's).
  explicit TWIMContainer(const std::string& fileName = {}, TWinImagingClass* owner = nullptr);
  ~TWIMContainer();
  TWIMContainer(const TWIMContainer&) = delete;
  TWIMContainer& operator=(const TWIMContainer&) = delete;

  std::string FileName;
  std::string TempPath;  // the library's scratch folder (the system temporary folder)
  uint32_t Access = platform::kWimGenericWrite;
  uint32_t Disposition = platform::kWimOpenExisting;
  uint32_t OpenFlags = 0;
  uint32_t Compression = 0;
  uint32_t ImageCount = 0;
  std::string Xml;  // the library's image information
  std::vector<std::string> Names;
  TWIMImageList Images;
  std::string LastError;

  bool Opened() const { return opened_; }
  bool Open();
  // False with the text when the library refuses to let go of the file.
  bool Close();
  // Read, write and mount rights combine; anything else becomes read.
  void SetAccess(uint32_t access);

  static bool MountImage(const std::string& wimPath, uint32_t index, const std::string& folder);
  static bool UnmountImage(const std::string& wimPath, uint32_t index, bool commit,
                           const std::string& folder);

 private:
  bool Fail(const std::string& text);
  bool SetScratchFolder();
  bool OnMessage(platform::WimMessage& message);

  TWinImagingClass* owner_;
  uintptr_t handle_ = 0;
  bool callbackRegistered_ = false;
  bool opened_ = false;
};

}  // namespace vbx
