// Message boxes: the helper every window message goes through, and the custom
// message box with replaced button captions, check boxes and a count-down.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tasks/Prompts.h"

namespace vbx::ui {

// Closes a standard dialog left open over the owner (result No), then shows
// the prompt owned by the owner; its caption defaults to the main caption.
PromptAnswer ShowMessageBox(HWND owner, const Prompt& prompt, UINT extraFlags = 0);

struct TMessageBoxExOptions {
  // Replace the button captions in order; buttons beyond them are hidden.
  std::vector<std::string> captions;
  // One check box per non-empty text: "caption" or "caption|hint"; a text
  // holding a line break starts a new row.
  std::vector<std::string> options;
  // Initial states in, final states out (one per option).
  std::vector<bool> states;
  // 1-based button that counts down from 5 seconds and is then pressed; 0: none.
  int countdownButton = 0;
};

// The standard message dialog for the prompt's icon and buttons, changed as
// the options say; centred on the owner and modal.
PromptAnswer TMessageBoxEx(HWND owner, const Prompt& prompt, TMessageBoxExOptions& options);

UINT PromptFlags(const Prompt& prompt);
PromptAnswer AnswerOf(int id);

}  // namespace vbx::ui
