// The update document as the update service reads it: global keys, the
// program update, component lists and branches. The document is the cached
// copy the service falls back to when no server answers, signed here with a
// key made for this run, so the parser runs exactly as after a fetched
// document passed its signature check.
//
// Input: one byte of check options (task mask, check-only, mode, the chosen
// branch), then the document.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "online/OnlineTestSupport.h"
#include "online/Signature.h"
#include "online/UpdateClass.h"
#include "online/XunleiClass.h"

using namespace vbx;
using namespace vbx::online;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  fuzzing::Machine m;
  TAppConfig& config = m.Config();
  config.FixedInstall = true;
  static std::string secret, publicKey;
  if (secret.empty()) fuzzing::Expect(NewEd25519Key(secret, publicKey), "a run key is made");
  const std::string document(reinterpret_cast<const char*>(data) + 1, size - 1);
  config.Branch = CacheEntry(document, SignEd25519(secret, document));
  testing::FakeHttp http;  // no server answers
  testing::FakeFileOps fileOps(m.fake.files);
  TXunleiClass queue([] { return std::make_unique<testing::ScriptedEngine>(); });
  {
    TUpdateClass update(config, queue, http, fileOps);
    update.restartAtExit = false;
    update.server.publicKey = publicKey;
    update.hooks.networkReachable = [] { return true; };
    update.OnSelectBranch = [options](uint8_t& id) {
      id = options >> 6;
      return true;
    };
    const uint8_t masks[4] = {1, 3, 4, 7};
    update.CheckUpdate(masks[options & 3], (options & 4) != 0, (options >> 3) & 3, 1);
    for (const TBranchItem& b : update.Branches)
      fuzzing::Expect(b.UDSizeBytes() < (uint64_t{1} << 36) && b.EFISizeBytes() < (uint64_t{1} << 36),
                      "branch sizes within 16 bits of MiB");
    (void)update.HistoryText();
    (void)UpdateFoundText(update.ProgramItem, update.HistoryText());
    update.CacheDocument(true);
  }
  queue.CancelAll();
  return 0;
}
