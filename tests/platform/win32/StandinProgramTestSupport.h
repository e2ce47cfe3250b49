// The generated program folder of the test build (payload\standin-program):
// the synthetic payload with the stand-in tools, for an engine composed as the
// program composes it.
#pragma once

#include <string>

#include "core/AppConfig.h"
#include "core/Path.h"
#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {

// The folder, with its trailing backslash.
inline std::string StandinProgram() { return path::Join(ExeDir(), "payload\\standin-program") + "\\"; }

// Points the configuration at that program folder (its tools, its payload and
// their digests) and the work folder at workDir.
inline void UseStandinProgram(TAppConfig& c, const std::string& workDir) {
  const std::string program = StandinProgram();
  c.WorkDir = workDir;
  c.ProgramDir = program;
  c.ProgramPath = program + "Veltrobox.exe";
  c.SetAppDir(program);
  c.ToolDir = program + "Data\\Bin\\";
  c.PayloadDir = program + "Data\\File\\";
  c.Hashes.LoadText(ReadFileBytes(c.HashFile));
  c.Payload().MergeBuiltIns(c.Hashes);
}

}  // namespace vbx::testing
