/*
 * Builds the staging tree of a bootable image under the work folder and masters it to the path the
 * task carries. The procedure runs straight through: it refuses a foreign target, extracts the
 * personal tree, lays the user's files over it, drops unselected images, extracts the boot tree,
 * fills the VORI folder from both and hands the DUAL folder to the mastering tool. The steps share
 * that one folder, so each relies on what the earlier ones left there. Two closures handle the
 * early exits: one for failures with a text, one for a terminated task, and both empty the work
 * folder and delete the image.
 */
#include "tasks/IsoMakeTask.h"

#include <algorithm>
#include <vector>

#include "boot/CustomDiyClass.h"
#include "boot/OscdimgClass.h"
#include "payload/PayloadDigest.h"
#include "payload/SevenZip.h"
#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "platform/Platform.h"
#include "tasks/WorkThread.h"

namespace vbx {

namespace {

constexpr const char* kNewLines = "\r\n\r\n";

// Deletes the file at the path; true when nothing is left there.
bool RemoveIso(const std::string& iso) {
  auto& fs = platform::Files();
  // An empty path counts as already gone. The outcome is judged by looking again afterwards, not
  // by what the delete call reports.
  if (iso.empty() || !fs.FileExists(iso)) return true;
  fs.SetAttributes(iso, platform::kAttrNormal);
  fs.RemoveFile(iso);
  return !fs.FileExists(iso);
}

void ClearWork(TAppConfig& config) { config.Payload().ClearWorkDir(config.WorkDir); }

// The image names of the personalisation items that are not selected.
std::vector<std::string> UnselectedImages(TCustomDiyClass& diy) {
  std::vector<std::string> names;
  // A package that does not open yields an empty list, and the caller then deletes nothing.
  if (!diy.OpenPackage()) return names;
  const int count = diy.ItemCount();
  for (int i = 0; i < count; ++i) {
    const std::string item = diy.GetName(static_cast<uint8_t>(i));
    if (item.empty() || diy.GetSelected(item)) continue;
    for (const auto& image : diy.GetImgs(item)) {
      const std::string name = Trim(image);
      if (!name.empty()) names.push_back(name);
    }
  }
  diy.ClosePackage();
  return names;
}

void DeleteUnselectedImages(const std::string& imgsFolder, const std::vector<std::string>& names) {
  std::vector<std::string> files;
  // Only files matching this pattern are candidates, so another name in the package's list cannot
  // delete anything else from the folder.
  ListFiles(imgsFolder, files, "SUPPORT.IMG*");
  auto& fs = platform::Files();
  for (const auto& file : files) {
    const std::string name = path::ExtractFileName(file);
    const bool unselected = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return path::SameText(n, name);
    });
    if (!unselected) continue;
    fs.SetAttributes(file, platform::kAttrNormal);
    fs.RemoveFile(file);
  }
}

// The image keeps the menu of the DUAL tree; the merged personal tree brings the rest.
void MergePersonalTree(const std::string& personal, const std::string& vori) {
  const std::string menu = vori + "GRUB\\MENU.LST";
  const std::string saved = MakeTempFileName("vbx", true);
  if (saved.empty()) return;
  // The merge runs only once the menu has been saved, because the personal tree can bring its own
  // GRUB\MENU.LST and overwrite it. Without a temporary file or a saved copy the whole merge is
  // skipped.
  if (CopyFileOver(menu, saved)) {
    CopyTree(personal + "*", vori);
    CopyFileOver(saved, menu);
  }
  platform::Files().RemoveFile(saved);
}

}  // namespace

IsoTarget IsoTargetOf(const std::string& path) {
  auto& fs = platform::Files();
  if (!fs.Exists(path)) return IsoTarget::Free;
  // A folder fails the FileExists test and a file without ISO content fails the second, so both
  // end up as Other.
  return fs.FileExists(path) && IsIsoImage(path) ? IsoTarget::IsoImage : IsoTarget::Other;
}

Prompt IsoOverwriteQuestion() {
  Prompt p;
  p.text = kTextIsoOverwrite;
  p.buttons = PromptButtons::YesNo;
  p.icon = PromptIcon::Question;
  p.defaultAnswer = PromptAnswer::No;
  return p;
}

std::string IsoFailureText(const std::string& what, const std::string& reason) {
  return what + " 创建失败。" + kNewLines + reason;
}

void IsoMakeProcedure(TTaskThread& task, IsoMakeDeps& deps) {
  TAppConfig& config = deps.config;
  auto& fs = platform::Files();
  const std::string iso = task.params.path;
  const std::string work = path::IncludeTrailingDelimiter(config.WorkDir);
  const std::string dual = work + "DUAL\\";
  const std::string vori = dual + "VORI\\";
  const std::string personal = work + "VORI\\VORI\\";

  // Ends a failed run: the text, an empty work folder, no image at the path.
  auto fail = [&](const std::string& text) {
    task.SetResult(text);
    ClearWork(config);
    RemoveIso(iso);
    // A terminated task is not completed here; the clean-up above still runs for it.
    if (!task.Terminated()) task.Complete();
  };
  // Returns true when the caller has to leave. Unlike the failure path it sets no text and does
  // not complete the task.
  auto stopped = [&] {
    if (!task.Terminated()) return false;
    ClearWork(config);
    RemoveIso(iso);
    return true;
  };

  task.ReportProgress(kIsoStageInit, 0, 1000, 5);
  // Has to come before the first use of the two closures, since both delete the file at the path.
  // This refusal therefore completes the task itself and leaves the path alone.
  if (IsoTargetOf(iso) == IsoTarget::Other) {
    task.SetResult(kTextIsoPathTaken);
    if (!task.Terminated()) task.Complete();
    return;
  }
  ClearWork(config);
  if (!RemoveIso(iso)) return fail(IsoFailureText(iso, kIsoDeleteError));
  if (stopped()) return;

  if (!CheckDataFiles(config)) return fail(kIsoDataCheckFailed);
  // Runs after the data check, so a run with bad payload files is not counted.
  if (deps.countEvent) deps.countEvent();
  if (stopped()) return;

  task.ReportProgress(kIsoStagePrepare, 30, 60000, 70);
  if (!deps.sevenZip.ExtractUD()) {
    const std::string reason =
        deps.sevenZip.LastError.empty() ? kFileExtractError : deps.sevenZip.LastError;
    return fail(IsoFailureText(iso, reason));
  }
  // Comes before the selection is read below, which goes through the same diy object.
  if (!deps.sevenZip.PersonalCopiesCurrent()) deps.diy.ResetCopies();
  if (stopped()) return;

  // The user's own desktop picture, boot message and menu.
  const std::pair<const char*, const char*> customFiles[] = {
      {"Desk.jpg", "Desk.jpg"}, {"MESSAGE", "GRUB\\MESSAGE"}, {"MENU.LST", "GRUB\\MENU.LST"}};
  // A custom file that is absent leaves the extracted one in place, while one that is present but
  // cannot be copied ends the run. CustomDir is joined as it stands, so it must already end with a
  // delimiter.
  for (const auto& [from, to] : customFiles) {
    const std::string source = config.CustomDir + from;
    if (fs.FileExists(source) && !CopyFileOver(source, personal + to))
      return fail(IsoFailureText(iso, kIsoCopyError));
  }

  // Has to follow the extraction that fills IMGS and precede MergePersonalTree, which copies
  // whatever is left there into the image.
  const std::vector<std::string> unselected = UnselectedImages(deps.diy);
  if (!unselected.empty()) DeleteUnselectedImages(personal + "IMGS", unselected);
  if (stopped()) return;

  // An incomplete boot tree would still be mastered when part of it was
  // written: a failed extraction ends the run.
  if (!deps.sevenZip.ExtractBoot()) {
    const std::string reason =
        deps.sevenZip.LastError.empty() ? kFileExtractError : deps.sevenZip.LastError;
    return fail(IsoFailureText(iso, reason));
  }
  {
    const std::string pe03 = config.PayloadDir + "03PE.wim";
    // The first edition is optional: without its payload file the image is made without the inner
    // ISO.
    if (fs.FileExists(pe03)) {
      const std::string nt5 = work + "BIOS\\NT5\\";
      if (!CopyFileOver(pe03, nt5 + "boot\\03PE.wim"))
        return fail(IsoFailureText(kIsoNT5Name, kIsoCopyError));
      // The inner ISO is written into the VORI folder and so becomes an ordinary file of the outer
      // image.
      if (!deps.oscdimg.MakeIsoNT5(nt5, vori + kIsoNT5Name, ""))
        return fail(IsoFailureText(kIsoNT5Name, deps.oscdimg.LastError));
      if (stopped()) return;
    }
    const std::string pe10 = config.PayloadDir + "10PE64.wim";
    if (fs.FileExists(pe10) && !CopyFileOver(pe10, vori + "10PE64.wim"))
      return fail(IsoFailureText(iso, kIsoCopyError));
    // A tools image that fails verification is left out without ending the run; only a failed copy
    // of a verified one does.
    if (!config.ExToolsImage.empty() && VerifyFile(config, config.ExToolsImage) &&
        !CopyFileOver(config.ExToolsImage, vori + path::ExtractFileName(config.ExToolsImage)))
      return fail(IsoFailureText(iso, kIsoCopyError));
    MergePersonalTree(personal, vori);
  }
  if (stopped()) return;

  if (!config.DriverArchive.empty() && VerifyFile(config, config.DriverArchive)) {
    std::string error;
    // The drivers are an extra: the error text is not looked at, and a failed extraction does not
    // stop the image.
    TSevenZipClass::ExtractArchive(ArchiveLibraryPath(config), config.DriverArchive,
                                   vori + "VBXDRV", {}, &error, Settings().archivePassword);
  }

  // The loader arrives with the personal tree but is wanted in the root of the DUAL folder.
  if (!MoveFileInto(work + "VORI\\GRLDR", dual + "GRLDR"))
    return fail(IsoFailureText(iso, kIsoMoveError));
  if (stopped()) return;

  task.ReportProgress(kIsoStagePack, 70, 60000, 100);
  if (!deps.oscdimg.MakeIsoDual(dual, work + "grldr_cd.bin", kIsoLabel, iso))
    return fail(IsoFailureText(iso, deps.oscdimg.LastError));

  // The boot file and the staging tree are read by the mastering tool, so the folder is emptied
  // only after it returns. From here on the image is finished, and a termination no longer deletes
  // it.
  ClearWork(config);
  if (task.Terminated()) return;
  task.ReportProgress(kIsoStageDone, 100, 0, 100);
  task.Complete();
}

}  // namespace vbx
