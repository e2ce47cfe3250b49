// Questions a task or a page asks the user. The main window answers them with
// its message box (modal to the window); the console front end answers them
// from its options or its input.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vbx {

enum class PromptButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class PromptIcon { None, Information, Question, Warning, Error };
enum class PromptAnswer { Ok, Cancel, Yes, No };

struct Prompt {
  std::string text;
  std::string caption;  // empty: the main window's caption
  PromptButtons buttons = PromptButtons::Ok;
  PromptIcon icon = PromptIcon::Information;
  PromptAnswer defaultAnswer = PromptAnswer::Ok;
  // Replaced button captions, in order (empty: the standard ones).
  std::vector<std::string> captions;
  // An optional check box under the text; `checked` holds its initial state
  // and receives the user's (the console keeps the initial one).
  std::string checkBox;
  std::shared_ptr<bool> checked;
};

// Shows the prompt and answers; called from any thread.
using PromptFunction = std::function<PromptAnswer(const Prompt&)>;

}  // namespace vbx
