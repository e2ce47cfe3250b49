// The network driver service's answer as the driver service reads it: the
// outer JSON, the Base64 and AES-128-CBC of its "data", the deciphered "r"
// list, the matching against devices and the folder names of the packages.
//
// Input: one byte of mode, then the bytes. Mode bit 0 clear: the bytes are the
// whole answer. Set: they are the deciphered data, put into a well-formed
// answer (padded to whole blocks with the byte of mode bits 1-7 and
// enciphered with the run's key), so the inner reading gets the bytes as they
// come out of the cipher.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/Digest.h"
#include "core/TextHelpers.h"
#include "online/DriverOnlineClass.h"

using namespace vbx;
using namespace vbx::online;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const DriverServer server{"http://drivers.test/lookup", "http://files.test/", "http://drivers.test/",
                            "0123456789abcdef", "fedcba9876543210"};
  std::string body = bytes;
  if (mode & 1) {
    bytes.append(16 - bytes.size() % 16, static_cast<char>(mode >> 1));
    std::string cipher, error;
    fuzzing::Expect(Aes128Cbc(CipherDirection::Encrypt, bytes, server.aesKey, server.aesIv, cipher, error),
                    "whole blocks encipher");
    body = "{\"code\":0,\"msg\":\"\",\"data\":\"" + Base64Encode(cipher) + "\"}";
  }
  DriverAnswer answer;
  const bool read = DecodeDriverAnswer(body, server, answer);
  if (mode & 1) fuzzing::Expect(read && answer.code == 0, "a well-formed answer is read");
  if (!read) fuzzing::Expect(!answer.error.empty() && answer.entries.empty(), "an unread answer says why");

  TDeviceList devices;
  for (const char* ids : {"PCI\\VEN_8086&DEV_15B8&SUBSYS_1\r\nPCI\\VEN_8086&DEV_15B8", "USB\\VID_0BDA&PID_8179",
                          "ROOT\\NET0001"}) {
    auto d = std::make_shared<TDeviceInfoRec>();
    d->HardwareIds = ids;
    devices.push_back(d);
  }
  const int matched = ApplyDriverEntries(devices, answer.entries, server.downloadBase);
  fuzzing::Expect(matched >= 0 && static_cast<size_t>(matched) <= answer.entries.size(), "matches counted");
  size_t index = 0;
  for (const TDeviceRef& d : devices)
    for (const TDeviceDriver& driver : d->Drivers) {
      const std::string folder = PackageFolderName(driver.Url, ++index);
      fuzzing::Expect(!folder.empty() && folder.find_first_of("\\/:") == std::string::npos && folder != "." &&
                          folder != "..",
                      "a package folder stays inside the target");
    }
  (void)LookupRequestBody(devices, (mode & 2) != 0);
  return 0;
}
