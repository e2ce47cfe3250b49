// The ISO sub-page: the output path, its checks, and the test menu.
#pragma once

#include <string>

#include "presenters/PageEngine.h"
#include "tasks/IsoMakeTask.h"
#include "tasks/Prompts.h"
#include "tasks/SimBootTask.h"

namespace vbx {

inline constexpr const char* kTextIsoNameEmpty = "ISO文件名不能为空。";
inline constexpr const char* kTextIsoDone = "ISO文件打包成功！";
inline constexpr const char* kIsoFileName = "Veltrobox.iso";

class TIsoPresenter {
 public:
  TIsoPresenter(IPageEngine& engine, PromptFunction ask) : engine_(engine), ask_(std::move(ask)) {}

  // The default path: the configured ISO folder and the file name.
  static std::string DefaultPath(const std::string& isoFolder);
  // The folder the save dialog opens in.
  static std::string DialogFolder(const std::string& currentPath, bool folderExists,
                                  const std::string& isoFolder);

  bool Make(const std::string& pathText);
  bool Test(const std::string& pathText, int option);
  void MakeDone(const std::string& error);

  bool Enabled() const { return enabled_; }

 private:
  void Inform(const std::string& text);
  IPageEngine& engine_;
  PromptFunction ask_;
  bool enabled_ = true;
};

}  // namespace vbx
