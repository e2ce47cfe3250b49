// Shared pieces of the fuzz targets: a fake machine with a program folder at
// C:\VBX, its configuration, and an abort that names the broken promise.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "fakes/FakeArchives.h"
#include "fakes/FakeClock.h"
#include "fakes/FakePlatform.h"

namespace vbx::fuzzing {

inline constexpr const char* kProgramDir = "C:\\VBX\\";
inline constexpr const char* kProgram = "C:\\VBX\\Veltrobox.exe";
inline constexpr const char* kToolDir = "C:\\VBX\\Data\\Bin\\";

// A promise of the code under test did not hold: the fuzzer records the input.
[[noreturn]] inline void Broken(const char* promise) {
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}
inline void Expect(bool holds, const char* promise) {
  if (!holds) Broken(promise);
}

// The fake platform, clock and archive library, and the configuration over them.
struct Machine {
  fakes::FakeClock clock;
  fakes::FakePlatform fake;
  fakes::FakeArchives archives{fake.files};
  std::unique_ptr<TAppConfig> config;

  Machine() {
    fake.env.programPath = kProgram;
    fake.env.specialFolders[0x001A] = "C:\\Users\\Ann\\AppData\\Roaming";
    fake.files.AddFile(kProgram, "the program itself");
    platform::Os().archives = &archives;
  }
  TAppConfig& Config() {
    if (!config) {
      config = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
      config->ToolDir = kToolDir;
    }
    return *config;
  }
  // A tool file in the tool folder, listed with its digest so the driver trusts it.
  std::string Tool(const std::string& name) {
    const std::string file = std::string(kToolDir) + name;
    fake.files.AddFile(file, name + " tool bytes");
    Config().Hashes.Set(DigestKey(kProgramDir, file), FileDigest(file));
    return file;
  }
};

}  // namespace vbx::fuzzing
