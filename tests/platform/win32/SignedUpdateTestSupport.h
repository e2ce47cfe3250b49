// The program's update server as a loopback server of the test: update
// documents signed with the tests' update key (the test presets build the
// program with its public half) and the program pointed at the server.
// A source that includes this gets VBX_UPDATE_TEST_KEY from tests/CMakeLists.txt.
#pragma once

#include <windows.h>

#include <string>

#include "core/TextHelpers.h"
#include "online/Signature.h"
#include "platform/win32/LoopbackServer.h"
#include "platform/win32/Win32TestSupport.h"
#include "platform/win32/Win32Text.h"

namespace vbx::testing {

class SignedUpdateServer {
 public:
  // Reads the tests' key; false when it is not there.
  bool LoadKey() {
    secret_ = Trim(ReadFileBytes(VBX_UPDATE_TEST_KEY));
    return secret_.size() == 64;
  }
  // Serves the document with its signature where the program asks for them
  // and points the program at the server.
  void Publish(LoopbackServer& server, const std::string& document) const {
    server.Set("/vbx1/update.json", {200, document, "application/json"});
    server.Set("/vbx1/update.json.sig", {200, online::SignEd25519(secret_, document), "text/plain"});
    SetEnvironmentVariableW(L"VBX_UPDATE_SERVER", win32::Widen(server.Root()).c_str());
  }
  // The program is pointed at this address (a server that is gone).
  static void PointAt(const std::string& root) {
    SetEnvironmentVariableW(L"VBX_UPDATE_SERVER", win32::Widen(root).c_str());
  }
  static void Forget() { SetEnvironmentVariableW(L"VBX_UPDATE_SERVER", nullptr); }

 private:
  std::string secret_;
};

}  // namespace vbx::testing
