#include "presenters/IsoPresenter.h"

#include "core/Path.h"
#include "core/TextHelpers.h"
#include "presenters/UsbDevicePresenter.h"

namespace vbx {

void TIsoPresenter::Inform(const std::string& text) { ask_(InformationPrompt(text)); }

std::string TIsoPresenter::DefaultPath(const std::string& isoFolder) {
  return path::IncludeTrailingDelimiter(isoFolder) + kIsoFileName;
}

std::string TIsoPresenter::DialogFolder(const std::string& currentPath, bool folderExists,
                                        const std::string& isoFolder) {
  const std::string folder = path::ExtractFileDir(Trim(currentPath));
  return !folder.empty() && folderExists ? folder : isoFolder;
}

bool TIsoPresenter::Make(const std::string& pathText) {
  if (engine_.IsBusy()) {
    Inform(kTextBusy);
    return false;
  }
  const std::string file = Trim(pathText);
  if (file.empty()) {
    Inform(kTextIsoNameEmpty);
    return false;
  }
  if (!engine_.FolderUsable(path::ExtractFileDir(file))) {
    Inform(kTextIsoDirNotWritable);
    return false;
  }
  if (engine_.IsIsoImage(file)) {
    if (ask_(IsoOverwriteQuestion()) != PromptAnswer::Yes) return false;
  } else if (engine_.PathExists(file)) {
    // Only an image is replaced: anything else at the path stays.
    Inform(kTextIsoPathTaken);
    return false;
  }
  enabled_ = false;
  engine_.RequestIsoMake(file);
  return true;
}

bool TIsoPresenter::Test(const std::string& pathText, int option) {
  if (engine_.IsBusy()) {
    Inform(kTextBusy);
    return false;
  }
  const std::string file = Trim(pathText);
  if (file.empty() || !engine_.IsIsoImage(file)) {
    Inform(kTextIsoInvalid);
    return false;
  }
  engine_.RequestSimBoot(-1, file, option);
  return true;
}

void TIsoPresenter::MakeDone(const std::string& error) {
  enabled_ = true;
  Inform(error.empty() ? std::string(kTextIsoDone) : error);
}

}  // namespace vbx
