/*
 * Builds one record of the build's values on the first call to Settings and returns a reference to
 * that same record from then on. The public key is the one value taken from a macro, which falls
 * back to an empty string when the build defines none.
 */
#include "core/BuildSettings.h"

// The update key comes from the build (VBX_UPDATE_KEY_FILE); without one the
// program refuses every update document.
#ifndef VBX_UPDATE_PUBLIC_KEY
#define VBX_UPDATE_PUBLIC_KEY ""
#endif

namespace vbx {

const BuildSettings& Settings() {
  // The function-local static is initialised once even when threads make the first call together.
  // The designated initialisers must keep the member order of BuildSettings, and a member left out
  // would be an empty string.
  static const BuildSettings settings{
      .webSite = "https://www.veltrobox.com/",
      .helpPage = "https://www.veltrobox.com/help/",
      .tutorialPage = "https://www.veltrobox.com/tutorial/",
      .licencePage = "https://www.veltrobox.com/licence/",
      .updateHost = "update.veltrobox.com",
      .downloadHost = "download.veltrobox.com",
      .catalogueHost = "api.veltrobox.com",
      .driverServiceHost = "driver.veltrobox.com",
      .driverServiceUrl = "https://driver.veltrobox.com/api/netdriver",
      .driverDownloadBase = "https://driver.veltrobox.com/files/",
      .driverProbeUrl = "https://driver.veltrobox.com/",
      .driverAesKey = "Vx6tW1zY3vD9rE0o",
      .driverAesIv = "b3N7qJ5vH1cY8dF0",
      .statisticsHost = "stat.veltrobox.com",
      .statisticsToken = "5f3c9a1e7b2d48e6a0c4f9d2b8e17a63",
      .statisticsProbeUrl = "http://www.msftconnecttest.com/connecttest.txt",
      .statisticsFallbackProbeUrl = "https://www.baidu.com/robots.txt",
      .captivePortalProbe = "http://www.msftconnecttest.com/connecttest.txt",
      .updatePublicKey = VBX_UPDATE_PUBLIC_KEY,
      .archivePassword = "Vb7#kQ2!mZ9&xR4p",
      .resourcePassword = "VB7K2M9X4R8Q",
  };
  return settings;
}

}  // namespace vbx
