// The console front end of the engine, for automation and headless use: lists
// the disks, makes, upgrades and restores a stick, makes an ISO image, shows
// a stick's layout and boots a stick or an image in the emulator, with the same checks, questions and texts as the pages,
// progress lines, and exit codes that tell success from failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/UiInvoker.h"
#include "tasks/Prompts.h"
#include "tasks/TaskKinds.h"

namespace vbx {

class TEngine;
namespace online {
class THotkeyClass;
}

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;     // the task ran and failed
inline constexpr int kExitUsage = 2;      // bad command line, unknown disk
inline constexpr int kExitRefused = 3;    // a check refused or the user cancelled

class IConsoleIo {
 public:
  virtual ~IConsoleIo() = default;
  virtual void Write(const std::string& text) = 0;
  // One line of input; nullopt at the end of the input.
  virtual std::optional<std::string> ReadLine() = 0;
  // True once the user asked to stop (Ctrl+C, Ctrl+Break, closing the console).
  virtual bool Interrupted() { return false; }
};

struct ConsoleOptions {
  // list, make, upgrade, restore, iso, layout, images, boot, hotkey, local,
  // points, backup, restore-point, help
  std::string command;
  int disk = -1;
  std::string path;          // iso, images; boot of an image
  int firmware = 0;          // boot: 0 BIOS, 1 UEFI 64-bit, 2 UEFI 32-bit
  int usbMode = 0;
  int fileSystem = 2;
  int method = -1;           // -1: the configured default
  bool noEfi = false;
  bool yes = false;          // answer every question with its go-ahead
  uint32_t udMiB = 0, efiMiB = 0;  // explicit payload sizes (0: the update document's)
  std::string brand;         // hotkey: the brand or maker (empty: this computer)
  bool brands = false;       // hotkey: list the brands
  int computerType = 0;      // hotkey: 0 this computer's type, 1 desktop, 2 notebook
  // local: status, install, remove or cancel; the install's options.
  std::string action;
  std::string letter;        // the partition ("D:"); empty: the Windows drive
  std::string hotkey;        // hotkey mode when set ("F7" … "F12")
  std::string waitTime = "5";
  std::string password;
  std::string title = "Veltrobox_WinPE";
  int peVersion = 0;         // the PE edition for this run (0: the configured one)
  // points (list, delete, rename), backup, restore-point: the row as listed
  // (1 = the newest), the backup's type (-1: the first the computer offers),
  // compression level and description (empty: the dated default).
  int pointRow = 0;
  int imageType = -1;
  int compression = 0;
  std::string description;
  // backup-files, restore-files: the categories (bit n = category n) and the
  // backup folder (/to:, /from:; empty: the store's); relocate: the target
  // folder or back to the defaults, and the folders to move (/only:, empty:
  // all); find-images: the depth (0: no limit).
  uint32_t categories = 0;
  std::string folder;
  bool toDefault = false;
  std::vector<std::string> only;
  int depth = 2;
  // reinstall: the catalogue entry (its key or caption) or the image file in
  // `path`, the image inside a WIM file (/edition:n, 0: ask), a system
  // backup first (/backup), and whether the computer restarts at the end
  // (/restart; otherwise the task waits for the next start).
  std::string entry;
  int edition = 0;
  bool backupFirst = false;
  bool restart = false;
  std::string error;         // set when the command line is not understood
};

// Runs one request and pumps the invoker until its completion slot ran;
// its progress records become lines.
class TaskWaiter {
 public:
  TaskWaiter(TEngine& engine, platform::IUiInvoker& ui, IConsoleIo& io);
  ~TaskWaiter();
  TaskWaiter(const TaskWaiter&) = delete;
  TaskWaiter& operator=(const TaskWaiter&) = delete;

  // Waits for the completion of `kind`; the result text (empty = success).
  std::string Wait(uint8_t kind, bool* answer = nullptr, std::vector<std::string>* results = nullptr);
  bool Cancelled() const { return cancelled_; }
  // Waits, then tells a cancel or the failure's text: the exit code.
  int Outcome(uint8_t kind, std::vector<std::string>* results = nullptr);

 private:
  void Progress(const TTaskProgress& p);
  TEngine& e_;
  platform::IUiInvoker& ui_;
  IConsoleIo& io_;
  std::string lastStage_;
  int64_t lastPosition_ = -1;
  bool cancelled_ = false;
};

// The personal-data commands: backup-files, restore-files, relocate, find-images.
bool IsBackupCommand(const std::string& command);
// Their words after the command (the options are parsed already).
void ParseBackupArguments(ConsoleOptions& options, const std::vector<std::string>& words);
int RunBackupConsole(const ConsoleOptions& options, TEngine& engine, platform::IUiInvoker& ui, IConsoleIo& io);

// The commands of the system backup page, run by the page's own logic.
bool IsRestorePointCommand(const std::string& command);

// The reinstall command, run by the wizard's own logic.
bool IsReinstallCommand(const std::string& command);

// The software catalogue command ("soft", "soft get <entry>"), run by the
// software page's own logic.
bool IsSoftwareCommand(const std::string& command);

// A decimal number of up to 12 digits.
bool ParseNumber(const std::string& text, long long& out);

// Parses the arguments after the console switch.
ConsoleOptions ParseConsoleArguments(const std::vector<std::string>& args);
std::string ConsoleHelp();

// The answer the console gives to a question: with `yes` the go-ahead (Yes,
// or No to the EFI question when EFI is not wanted), else what the user types.
PromptAnswer AnswerOnConsole(const Prompt& prompt, const ConsoleOptions& options, IConsoleIo& io);

// The hotkey command: this computer's boot hotkey, a brand's, or the brands
// of a type; the exit code.
int RunHotkeyCommand(const ConsoleOptions& options, online::THotkeyClass& hotkeys, IConsoleIo& io);

// Runs the command; `ui` is the invoker the engine's slots are called
// through, pumped by this (the creating) thread while a task runs.
int RunConsole(const ConsoleOptions& options, TEngine& engine, platform::IUiInvoker& ui, IConsoleIo& io);

}  // namespace vbx
