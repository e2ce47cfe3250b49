/*
 * Mounts an ISO image as a drive through one of two back ends and searches the mounted drive for a
 * file to use. The constructors choose the back end, and MountIso may later switch from the
 * virtual disk library to OSFMount. UnmountIso goes by the current backEnd_, so an earlier drive
 * is released before such a switch. A non-empty drive_ marks a mounted image.
 */
#include "images/ISOClass.h"

#include <algorithm>

#include "boot/OscdimgClass.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "images/WinImagingClass.h"
#include "platform/Platform.h"
#include "platform/VirtualDisk.h"

namespace vbx {

TISOClass::TISOClass(TAppConfig& config) : osfMount(config) { ChooseBackEnd(); }

TISOClass::TISOClass(TAppConfig& config, bool windows64) : osfMount(config, windows64) { ChooseBackEnd(); }

TISOClass::~TISOClass() {
  if (!drive_.empty()) UnmountIso();
}

void TISOClass::ChooseBackEnd() {
  const auto v = platform::Env().Version();
  // Windows 8 is version 6.2: 6.1 gives OSFMount, while 6.2 and 10.0 give the virtual disk library
  // if it loads.
  const bool windows8 = v.major > 6 || (v.major == 6 && v.minor >= 2);
  backEnd_ = windows8 && platform::VirtualDisks().LibraryLoads() ? kIsoBackEndVirtDisk : kIsoBackEndOSFMount;
}

// The qualifier selects the free function; without it the method would call itself without end.
bool TISOClass::IsIsoImage(const std::string& path) { return vbx::IsIsoImage(path); }

bool TISOClass::MountIso(const std::string& path) {
  imagePath_.clear();
  LastError.clear();
  if (!IsIsoImage(path)) {
    LastError = "Not an ISO image: " + path;
    return false;
  }
  if (!drive_.empty()) UnmountIso();
  bool ok = false;
  if (backEnd_ == kIsoBackEndVirtDisk) {
    if (virtDisk.AttachDisk(path, true)) {
      drive_ = virtDisk.MountedDrive();
      ok = !drive_.empty();
      if (!ok) {
        // Attached but without a drive: of no use, and not left behind.
        LastError = "The attached image has no drive letter";
        // UnmountIso would do nothing here because drive_ is empty, so the detach is called
        // directly.
        virtDisk.DetachDisk();
        return false;
      }
    } else if (virtDisk.LastErrorCode() == kErrorInvalidParameter ||
               virtDisk.LastErrorCode() == kErrorCallNotImplemented) {
      // The service cannot attach ISO files here: OSFMount for the rest of the run.
      backEnd_ = kIsoBackEndOSFMount;
    } else {
      LastError = "Attaching the image failed with error " + std::to_string(virtDisk.LastErrorCode());
      return false;
    }
  }
  // Tested anew, not as an else: a switch made just above takes effect in this same call.
  if (backEnd_ == kIsoBackEndOSFMount) {
    ok = osfMount.MountImage(path);
    if (ok) drive_ = osfMount.MountedDrive;
    else LastError = osfMount.LastError;
  }
  if (ok) imagePath_ = path;
  return ok;
}

bool TISOClass::UnmountIso() {
  if (drive_.empty()) return false;
  const bool ok = backEnd_ == kIsoBackEndVirtDisk ? virtDisk.DetachDisk() : osfMount.DismountImage();
  // After a failure drive_ stays set, so the unmount can be tried again.
  if (ok) drive_.clear();
  return ok;
}

// Applies the same limits as TGhostClass::IsGhostFile; a change to the rule has to reach both.
bool IsGhostImage(const std::string& path) {
  auto file = platform::Files().Open(path, platform::OpenMode::ReadShared);
  if (!file) return false;
  const auto size = file->Size();
  unsigned char magic[2] = {};
  return size && *size >= 512 && file->Read(magic, 2) == 2 && magic[0] == 0xFE && magic[1] == 0xEF;
}

std::string FindImageInIso(TISOClass& iso, const std::string& isoPath, const std::atomic<bool>* cancel,
                           uint64_t minimumSize) {
  if (!iso.MountIso(isoPath)) return {};
  std::vector<std::string> files;
  FindFiles(cancel, iso.MountedDrive() + "\\", {}, false, false, files, 0);
  auto stopped = [&] { return cancel && cancel->load(); };
  struct Candidate {
    std::string path;
    uint64_t size;
  };
  std::vector<Candidate> kept;
  for (auto it = files.rbegin(); it != files.rend() && !stopped(); ++it) {
    const std::string ext = path::LowerAscii(path::ExtractFileExt(*it));
    // A negative size becomes 0; cast to unsigned as it is, it would turn huge and win the choice
    // below.
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(0, GetFileSize64(*it)));
    const bool imageKind = ext == ".gho" || ext == ".wim" || ext == ".swm" || ext == ".esd" || ext == ".iso";
    if (imageKind && (size < minimumSize || (!IsGhostImage(*it) && !IsWimFile(*it)))) continue;
    kept.push_back({*it, size});
  }
  std::string result;
  if (!stopped()) {
    // The walk went from the end; the first of equals in list order is the last one seen.
    uint64_t best = 0;
    bool found = false;
    for (const auto& c : kept) {
      // Example with kept files a, b, c of 700, 900 and 900 bytes: c is seen first, b replaces it
      // as an equal, a is smaller, so b is returned.
      if (!found || c.size >= best) {
        best = c.size;
        result = c.path;
        found = true;
      }
    }
  }
  // With a result the image stays mounted, since the returned path lies on its drive; the caller
  // unmounts it when done. A cancelled search ends here with an empty result.
  if (result.empty()) iso.UnmountIso();
  return result;
}

}  // namespace vbx
