// WIM containers over the imaging library.
#include "images/WimHandler.h"

#include "core/AppConfig.h"
#include "core/Path.h"
#include "images/WinImagingClass.h"
#include "platform/Platform.h"
#include "rapidxml/rapidxml.hpp"

namespace vbx {

using platform::Wimgapi;

// Compares the start of the path with each listed place put behind the file's own drive root. For
// "D:\Recycled\a.txt" the root is "D:\", the prefix "D:\Recycled" matches and the file is skipped.
// A path without a drive letter is never skipped.
bool IsSkippedCapturePath(const std::string& file) {
  if (file.size() < 3 || file[1] != ':') return false;
  const std::string root = file.substr(0, 3);
  for (const char* place : kWimSkippedPaths) {
    const std::string prefix = root + place;
    if (file.size() >= prefix.size() && path::SameText(file.substr(0, prefix.size()), prefix)) return true;
  }
  return false;
}

TWIMImage::~TWIMImage() {
  // The image handle is released here but FileHandle is not: the container closes that one after
  // its images are gone.
  if (ImageHandle) {
    uint32_t error = 0;
    Wimgapi().CloseHandle(ImageHandle, error);
  }
}

TWIMContainer::TWIMContainer(const std::string& fileName, TWinImagingClass* owner)
    : FileName(fileName), TempPath(platform::Env().TempDir()), owner_(owner) {
  if (!fileName.empty())
    Disposition = platform::Files().FileExists(fileName) ? platform::kWimOpenAlways : platform::kWimCreateAlways;
}

TWIMContainer::~TWIMContainer() { Close(); }

void TWIMContainer::SetAccess(uint32_t access) {
  constexpr uint32_t all = platform::kWimGenericRead | platform::kWimGenericWrite | platform::kWimGenericMount;
  // Zero or a single foreign bit turns the whole request into read, even when valid rights are set
  // beside it.
  Access = access != 0 && (access & ~all) == 0 ? access : platform::kWimGenericRead;
}

bool TWIMContainer::Fail(const std::string& text) {
  LastError = text;
  if (owner_) owner_->LastError = text;
  return false;
}

// Clearing *message.process makes the library leave the file out of the capture. The owner still
// gets the message afterwards, and its answer is the one returned.
bool TWIMContainer::OnMessage(platform::WimMessage& message) {
  if (message.id == platform::kWimMsgProcess && message.process && IsSkippedCapturePath(message.text))
    *message.process = false;
  return owner_ ? owner_->HandleMessage(message) : false;
}

bool TWIMContainer::SetScratchFolder() {
  if (!platform::Files().DirExists(TempPath) && ForceDirectories(TempPath) != 0)
    return Fail("Failed to set a temporary directory for file: " + FileName);
  uint32_t error = 0;
  if (!Wimgapi().SetTemporaryPath(handle_, TempPath, error))
    return Fail("Failed to set the temporary path: " + std::to_string(error));
  return true;
}

bool TWIMContainer::Open() {
  if (opened_) return true;
  LastError.clear();
  // Both open dispositions refuse an existing file of another kind. CreateAlways skips the test,
  // as the constructor picks it when there is no file yet.
  if ((Disposition == platform::kWimOpenExisting || Disposition == platform::kWimOpenAlways) &&
      !IsWimFile(FileName))
    return Fail("Not a WIM image file: " + FileName);
  OpenFlags = 0;
  if (path::SameText(path::ExtractFileExt(FileName), ".esd") || Compression == platform::kWimCompressLzms)
    OpenFlags |= platform::kWimFlagAllowLzms;
  uint32_t error = 0;
  for (;;) {
    handle_ = Wimgapi().CreateWimFile(FileName, Access, Disposition, OpenFlags, Compression, error);
    if (handle_) break;
    // A bad-format failure is retried once with LZMS allowed, for a file whose extension gave no
    // hint of it. The flag is then set, so a second such failure falls through to the error and
    // ends the loop.
    if (error == platform::kErrorBadFormat && !(OpenFlags & platform::kWimFlagAllowLzms)) {
      OpenFlags |= platform::kWimFlagAllowLzms;
      continue;
    }
    if (error == platform::kErrorInvalidData)
      return Fail("In Open method, failed to create file with error: The WIM file (or parts of it) is encrypted");
    return Fail("In Open method, failed to create file with error: " + std::to_string(error));
  }
  if (!Wimgapi().RegisterMessageCallback(
          handle_, [this](platform::WimMessage& m) { return OnMessage(m); }, error)) {
    Fail("Failed to register callback with error " + std::to_string(error));
    // Saved because Close can itself fail and overwrite LastError; the second Fail puts the first
    // cause back.
    const std::string text = LastError;
    Close();
    return Fail(text);
  }
  callbackRegistered_ = true;
  if (!SetScratchFolder()) {
    const std::string text = LastError;
    Close();
    return Fail(text);
  }
  ImageCount = Wimgapi().GetImageCount(handle_);
  if (!Wimgapi().GetImageInformation(handle_, Xml, error)) {
    Close();
    return Fail("Failed to get image information with error: " + std::to_string(error));
  }
  // rapidxml parses in place and needs a terminating zero, so it gets a copy it may change. The
  // nodes point into this buffer, which has to outlive their use below.
  std::vector<char> buffer(Xml.begin(), Xml.end());
  buffer.push_back('\0');
  rapidxml::xml_document<char> document;
  try {
    document.parse<rapidxml::parse_default>(buffer.data());
  } catch (const std::exception&) {
    Close();
    return Fail("Failed to get image information with error: the description is not valid XML");
  }
  const auto* root = document.first_node("WIM");
  // Goes by index and not by document order, so Names and Images stay sorted and parallel. An
  // index the XML does not describe gets no entry: with ImageCount 3 and INDEX values 3 and 1,
  // Names holds two entries and Images[1]->Index is 3.
  for (uint32_t i = 1; root && i <= ImageCount; ++i) {
    for (const auto* image = root->first_node("IMAGE"); image; image = image->next_sibling("IMAGE")) {
      const auto* index = image->first_attribute("INDEX");
      if (!index || std::string(index->value(), index->value_size()) != std::to_string(i)) continue;
      const auto* name = image->first_node("NAME");
      Names.push_back(name ? std::string(name->value(), name->value_size()) : std::string());
      Images.push_back(std::make_unique<TWIMImage>(i, handle_));
      break;
    }
  }
  opened_ = true;
  return true;
}

bool TWIMContainer::Close() {
  Names.clear();
  // Destroying the images closes their handles, which has to happen while the file handle is still
  // open.
  Images.clear();
  Xml.clear();
  bool ok = true;
  if (handle_) {
    uint32_t error = 0;
    if (callbackRegistered_ && !Wimgapi().UnregisterMessageCallback(handle_, error))
      ok = Fail("Failed to unregister callback with error: " + std::to_string(error));
    callbackRegistered_ = false;
    // Tried even when unregistering failed, but the first error is the one kept. The handle is
    // forgotten either way, so a second Close does nothing and succeeds.
    if (!Wimgapi().CloseHandle(handle_, error) && ok)
      ok = Fail("In Close, failed to close the WIM Container with error: " + std::to_string(error));
    handle_ = 0;
  }
  opened_ = false;
  return ok;
}

bool TWIMContainer::MountImage(const std::string& wimPath, uint32_t index, const std::string& folder) {
  // A request for an image the file does not have fails before anything
  // is deleted or the library is asked.
  WimHeader header;
  if (!ReadWimHeader(wimPath, header) || index == 0 || index > header.imageCount) return false;
  // Everything already in the folder is lost here; the mount gets a newly created one.
  platform::Shell().DeleteTree(folder);
  if (ForceDirectories(folder) != 0 || !platform::Files().DirExists(folder)) return false;
  {
    // The block closes the container again before the library mounts the file. Only an open that
    // succeeds and shows too few images stops the mount; a failed open does not.
    TWIMContainer container(wimPath);
    container.Disposition = platform::kWimOpenExisting;
    if (container.Open() && (index == 0 || index > container.ImageCount)) return false;
  }
  uint32_t error = 0;
  return Wimgapi().MountImage(folder, wimPath, index, platform::Env().TempDir(), error);
}

bool TWIMContainer::UnmountImage(const std::string& wimPath, uint32_t index, bool commit,
                                 const std::string& folder) {
  WimHeader header;
  if (!ReadWimHeader(wimPath, header) || index == 0 || index > header.imageCount ||
      !platform::Files().DirExists(folder))
    return false;
  {
    TWIMContainer container(wimPath);
    container.Disposition = platform::kWimOpenExisting;
    // Narrows the default write access to read, which is enough for counting the images.
    container.SetAccess(platform::kWimGenericRead);
    if (container.Open() && (index == 0 || index > container.ImageCount)) return false;
  }
  uint32_t error = 0;
  return Wimgapi().UnmountImage(folder, wimPath, index, commit, error);
}

}  // namespace vbx
