// Shared pieces of the payload tests: the fake platform with a fake archive
// library, a program folder at C:\VBX, and the configuration made over them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "fakes/FakeArchives.h"
#include "fakes/FakePlatform.h"

namespace vbx::testing {

inline constexpr const char* kProgramDir = "C:\\VBX\\";
inline constexpr const char* kProgram = "C:\\VBX\\Veltrobox.exe";
inline constexpr const char* kAppData = "C:\\Users\\Ann\\AppData\\Roaming";
inline constexpr const char* kUserData = "C:\\Users\\Ann\\AppData\\Roaming\\Veltrobox\\";

class PayloadTest : public ::testing::Test {
 protected:
  PayloadTest() : archives(fake.files) {
    fake.env.programPath = kProgram;
    fake.env.specialFolders[0x001A] = kAppData;
    fake.files.AddFile(kProgram, "the program itself");
    platform::Os().archives = &archives;
  }

  // The configuration, made on first use (after the test put its files in place).
  TAppConfig& Config() {
    if (!config_) config_ = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
    return *config_;
  }

  // Lists the file's present digest in the hash list (in memory).
  void List(const std::string& file) {
    Config().Hashes.Set(DigestKey(kProgramDir, file), FileDigest(file));
  }

  fakes::FakePlatform fake;
  fakes::FakeArchives archives;

 private:
  std::unique_ptr<TAppConfig> config_;
};

}  // namespace vbx::testing
