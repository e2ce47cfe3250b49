/*
 * Stands between a front end and the work thread for USB operations: a pre-check, then a question
 * built from a size verdict, then the user's answer turned into the request's EFI flag.
 * CheckUsbRequest comes first, and a non-empty text from it ends the request. Each question
 * function and its answer function switch on the same verdict numbers, so a case changed in one
 * has to be matched in the other. No state is kept here and no task is queued.
 */
#include "tasks/UsbRequests.h"


#include "core/Digest.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "disk/DiskManager.h"
#include "platform/Platform.h"

namespace vbx {

namespace {

constexpr const char* kNl = "\r\n";
constexpr uint64_t kOneGiB = 1073741824ull;

std::string Lower(const std::string& s) { return path::LowerAscii(s); }

Prompt Question(const std::string& text, const char* caption, PromptButtons buttons) {
  Prompt p;
  p.text = text;
  p.caption = caption;
  p.buttons = buttons;
  p.icon = PromptIcon::Question;
  p.defaultAnswer = PromptAnswer::Cancel;
  return p;
}

Prompt Information(const std::string& text) {
  Prompt p;
  p.text = text;
  p.icon = PromptIcon::Information;
  return p;
}

}  // namespace

std::string NewOperationId() { return NewGuidHex(); }

// The first failing check decides the text, so a stick that is both in use and the program's own
// is reported as in use.
std::string CheckUsbRequest(disk::TDiskManager& disks, int disk) {
  if (!disks.SystemDriveHasFree(kOneGiB)) return kTextSystemDriveLow;
  if (disks.IsDiskInUse(disk)) return kTextDiskInUse;
  // Both sides are lower-cased so that "E:" and "e:" match. With no drive in the program path the
  // own-stick check is skipped.
  const std::string own = Lower(path::ExtractFileDrive(platform::Env().ProgramPath()));
  if (!own.empty()) {
    for (const auto& p : disks.Partitions().PartitionsOf(disk))
      if (!p->letter.empty() && Lower(p->letter) == own) return kTextOwnStick;
  }
  return {};
}

std::optional<Prompt> MakeQuestion(int verdict, const std::string& listText) {
  const std::string head = listText + kNl + "请自行备份该U盘的重要数据，以免丢失。" + kNl;
  switch (verdict) {
    case 0:
      return Question(head + "您确定要继续制作吗？", kMakeCaption, PromptButtons::OkCancel);
    case 1:
      return Question(head + "新版本支持EFI启动，是否扩展EFI启动支持？", kMakeCaption,
                      PromptButtons::YesNoCancel);
    case 2:
      return Question(head + "但由于U盘空间不足，无法扩展EFI启动。若需要支持EFI启动，请使用更大容量U盘制作。" +
                          kNl + "您确定要继续制作吗？",
                      kMakeCaption, PromptButtons::OkCancel);
    case 3:
      return Information(kTextTooSmall);
    default:
      return std::nullopt;
  }
}

// nullopt and false differ: at verdict 1, No gives false and the make goes on without EFI, while
// Cancel gives nullopt and nothing is requested.
std::optional<bool> MakeAnswerEfi(int verdict, PromptAnswer answer) {
  switch (verdict) {
    case 0:
    case 2:
      if (answer == PromptAnswer::Ok) return true;
      return std::nullopt;
    case 1:
      if (answer == PromptAnswer::Yes) return true;
      if (answer == PromptAnswer::No) return false;
      return std::nullopt;
    case 3:
      return std::nullopt;
    // MakeQuestion asks nothing for these verdicts, so the answer is ignored.
    default:
      return true;
  }
}

std::optional<Prompt> UpgradeQuestion(int verdict, const std::string& listText) {
  const std::string head = listText + kNl + "即将升级U盘中的启动文件，不影响U盘中的用户数据。" + kNl;
  switch (verdict) {
    case 0:
      return Question(head + "您确定要免格升级吗？", kUpgradeCaption, PromptButtons::OkCancel);
    case 1:
      return Question(head + "新版本支持EFI启动，是否扩展EFI启动支持？", kUpgradeCaption,
                      PromptButtons::YesNoCancel);
    case 2:
      return Question(head + "但由于U盘剩余空间不足，无法扩展EFI启动。若需要支持EFI启动，请使用更大容量U盘制作。" +
                          kNl + "您确定要免格升级吗？",
                      kUpgradeCaption, PromptButtons::OkCancel);
    case 4:
      return Information(kTextNotInstalled);
    default:
      return std::nullopt;
  }
}

// Unlike a make, a plain Ok yields false here; only Yes at verdict 1 turns EFI on.
std::optional<bool> UpgradeAnswerEfi(int verdict, PromptAnswer answer) {
  switch (verdict) {
    case 0:
    case 2:
      if (answer == PromptAnswer::Ok) return false;
      return std::nullopt;
    case 1:
      if (answer == PromptAnswer::Yes) return true;
      if (answer == PromptAnswer::No) return false;
      return std::nullopt;
    case 4:
      return std::nullopt;
    // Verdict 3 lands here too, as UpgradeQuestion has no prompt for it.
    default:
      return false;
  }
}

Prompt RestoreQuestion(const std::string& listText) {
  return Question(listText + kNl + "请自行备份该U盘的重要数据，以免丢失。" + kNl + "您确定要继续吗？",
                  kRestoreCaption, PromptButtons::OkCancel);
}

std::string SuccessWithTutorial(const char* success) {
  return std::string(success) + "\r\n\r\n" + kAskTutorial;
}

}  // namespace vbx
