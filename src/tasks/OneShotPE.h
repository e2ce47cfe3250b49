// The end of arranging a one-shot PE run: after the PE entry was installed as
// the default for the next start, the user is asked whether to restart now
// (and whether to keep the entry in the boot menu afterwards), and the task
// the PE environment carries out is written.
#pragma once

#include <functional>
#include <string>

#include "tasks/Prompts.h"

namespace vbx {

class TLocalPEManagerClass;

inline constexpr const char* kYesCaption = "是(&Y)";
inline constexpr const char* kNoCaption = "否(&N)";

enum class OneShotOutcome {
  Failed,      // the install or the task file failed; the reason was shown
  Later,       // the task is written; it runs at the next start
  RestartNow,  // the task is written; the computer restarts now
};

// The question with its keep-entry check box (ticked).
Prompt OneShotQuestion();

// installError: the one-shot install's result text (empty = success).
// writeTask(autoRun) writes the task file (false when it could not, the
// reason in localPE.LastError); undo() takes the prepared start back (the
// uninstall of a cancelled task) when no task could be written.
OneShotOutcome FinishOneShotPE(const std::string& installError, TLocalPEManagerClass& localPE,
                               const PromptFunction& ask, const std::function<bool(bool autoRun)>& writeTask,
                               const std::function<void()>& undo);

}  // namespace vbx
