/*
 * Implements the pages' engine interface on top of TEngine. Queries read the disk, partition,
 * configuration and local-state objects and flatten them into plain entries, so the pages hold no
 * engine pointers. Requests go to the engine's work object, with larger parameter sets copied into
 * shared objects first. The class keeps just a reference, so the engine must outlive it.
 */
#include "presenters/PageEngine.h"

#include <memory>

#include "boot/OscdimgClass.h"
#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "platform/Platform.h"
#include "tasks/Engine.h"

namespace vbx {

bool TEnginePages::IsBusy() { return engine_.work.IsBusy(); }

std::vector<UsbDiskEntry> TEnginePages::UsbDisks() {
  std::vector<UsbDiskEntry> out;
  for (const auto& d : engine_.disks.Items()) {
    // Null entries, disks of size zero and disks of another kind are left out, so a position in
    // the result is not a disk number; callers use the stored number.
    if (!d || d->size == 0 || d->kind != disk::kKindUsb) continue;
    out.push_back({d->diskNumber, engine_.disks.UsbListText(*d), d->newlyArrived});
  }
  return out;
}

std::vector<LocalPartitionEntry> TEnginePages::LocalPartitions() {
  std::vector<LocalPartitionEntry> out;
  // Both sides are lower-cased before comparing: a Windows folder of "C:\Windows" gives "c:",
  // which matches the letter "C:". An empty drive marks no partition.
  const std::string windowsDrive = path::LowerAscii(path::ExtractFileDrive(GetWindowsDir()));
  for (const auto& d : engine_.disks.Items()) {
    if (!d || d->size == 0 || d->kind != disk::kKindLocal) continue;
    for (const auto& p : engine_.partitions.PartitionsOf(d->diskNumber)) {
      if (!p || p->letter.empty()) continue;
      out.push_back({p->letter, disk::TDiskManager::LocalPartitionText(*p),
                     !windowsDrive.empty() && path::LowerAscii(p->letter) == windowsDrive});
    }
  }
  return out;
}

// The namespace prefix is needed, as the bare name would find this one-argument member and not the
// free function.
std::string TEnginePages::CheckUsbRequest(int disk) { return vbx::CheckUsbRequest(engine_.disks, disk); }
int TEnginePages::CheckMakeSpace(int disk) { return engine_.disks.CheckSpace(disk, disk::kCheckMake); }
bool TEnginePages::SystemDriveHasFree(uint64_t bytes) { return engine_.disks.SystemDriveHasFree(bytes); }

std::string TEnginePages::ExFatRefusal() {
  std::string message;
  if (CheckExFatSupport(message)) return {};
  // An empty result means exFAT is usable, so a failure without a message still has to return some
  // text.
  return message.empty() ? std::string("ExFat") : message;
}

int TEnginePages::DefaultMode() { return engine_.config.DefaultMode; }
bool TEnginePages::IsUefi() { return IsUEFIFirmware(); }
bool TEnginePages::LocalModeInstalled() {
  const auto state = engine_.LocalState();
  return state.present || state.chosen;
}
bool TEnginePages::LocalModeChosen() { return engine_.LocalState().chosen; }
bool TEnginePages::OneShotTaskPending() { return engine_.LocalState().pending; }
// Without the prefix this member would call itself endlessly.
bool TEnginePages::IsIsoImage(const std::string& path) { return vbx::IsIsoImage(path); }
bool TEnginePages::PathExists(const std::string& path) { return platform::Files().Exists(path); }

bool TEnginePages::FolderUsable(const std::string& folder) {
  if (folder.empty()) return false;
  // The check has a side effect: a missing folder is created, and it stays even when the write
  // test then fails. Zero means success here.
  if (ForceDirectories(folder) != 0) return false;
  return IsDirWritable(folder);
}

void TEnginePages::RequestUSBMake(const TMakeParameters& parameters) {
  // The work gets its own copy, so the caller's parameters may go away as soon as this returns.
  engine_.work.RequestUSBMake(parameters.disk, std::make_shared<TMakeParameters>(parameters));
}
void TEnginePages::RequestUpgradeCheck(int disk, const std::string& listText) {
  engine_.work.RequestUpgradeCheck(disk, listText);
}
void TEnginePages::RequestUSBRestore(int disk) { engine_.work.RequestUSBRestore(disk); }
void TEnginePages::RequestSimBoot(int disk, const std::string& image, int option) {
  engine_.work.RequestSimBoot(disk, image, option);
}
void TEnginePages::RequestPersonalise() { engine_.work.RequestPersonalise(); }
void TEnginePages::RequestIsoMake(const std::string& path) { engine_.work.RequestIsoMake(path); }

void TEnginePages::RequestLocalInstall(const LocalInstallRequest& r) {
  auto options = std::make_shared<TLocalInstallOptions>();
  options->letter = r.letter;
  options->bootMode = r.hotkeyMode ? 1 : 0;
  options->title = r.title;
  options->password = r.password;
  // A hotkey left over in the input is dropped in menu mode, where bootMode is 0.
  options->hotkey = r.hotkeyMode ? r.hotkey : std::string();
  // The local page accepts 0 to 30, which fits the eight-bit field; another caller has to keep the
  // value within 0 to 255.
  options->waitTime = static_cast<uint8_t>(r.waitTime);
  // A pending PE task needs the entry to stay the default for the next start.
  options->makeDefault = engine_.LocalState().pending;
  options->mode = 0;
  engine_.work.RequestLocalInstall(options, 0);
}
void TEnginePages::RequestLocalRemove(int mode, bool flag) { engine_.work.RequestLocalRemove(mode, flag); }
void TEnginePages::RequestAllComponents() { engine_.work.RequestAllComponents(false); }

}  // namespace vbx
