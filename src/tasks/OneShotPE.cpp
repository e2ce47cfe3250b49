/*
 * Ends the arranging of a one-shot PE start: a failed install is shown and ends it, otherwise the
 * user's answers are collected, passed on and turned into an outcome for the caller, which does
 * the restart itself.
 */
#include "tasks/OneShotPE.h"

#include <cstdio>

#include "reinstall/LocalPEManagerClass.h"

namespace vbx {

Prompt OneShotQuestion() {
  Prompt p;
  p.text = kOneShotQuestion;
  p.buttons = PromptButtons::YesNo;
  p.icon = PromptIcon::Question;
  p.defaultAnswer = PromptAnswer::Yes;
  p.captions = {kYesCaption, kNoCaption};
  char box[128];
  std::snprintf(box, sizeof box, kKeepEntryFormat, kOneShotTitle);
  p.checkBox = box;
  // Held by shared pointer, so the box's final state can be read back through the caller's own
  // Prompt after the question closes.
  p.checked = std::make_shared<bool>(true);
  return p;
}

OneShotOutcome FinishOneShotPE(const std::string& installError, TLocalPEManagerClass& localPE,
                               const PromptFunction& ask, const std::function<bool(bool autoRun)>& writeTask,
                               const std::function<void()>& undo) {
  auto inform = [&ask](const std::string& text) {
    Prompt p;
    p.text = text;
    ask(p);
  };
  if (!installError.empty()) {
    inform(installError);
    return OneShotOutcome::Failed;
  }
  Prompt question = OneShotQuestion();
  // Any answer but Yes only postpones the run: the task is still written, with autoRun false.
  const bool autoRun = ask(question) == PromptAnswer::Yes;
  // Recorded for either answer, and before writeTask runs.
  localPE.SetInstalled(*question.checked);
  if (!writeTask(autoRun)) {
    // Without a task the PE entry must not stay the default for the next start.
    if (undo) undo();
    inform(localPE.LastError.empty() ? std::string("任务文件写入失败。") : localPE.LastError);
    return OneShotOutcome::Failed;
  }
  return autoRun ? OneShotOutcome::RestartNow : OneShotOutcome::Later;
}

}  // namespace vbx
