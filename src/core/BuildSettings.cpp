#include "core/BuildSettings.h"

// The update key comes from the build (VBX_UPDATE_KEY_FILE); without one the
// program refuses every update document.
#ifndef VBX_UPDATE_PUBLIC_KEY
#define VBX_UPDATE_PUBLIC_KEY ""
#endif

namespace vbx {

const BuildSettings& Settings() {
  static const BuildSettings settings{
      .webSite = "https://www.veltrobox.com/",
      .helpPage = "https://www.veltrobox.com/help/",
      .tutorialPage = "https://www.veltrobox.com/tutorial/",
      .licencePage = "https://www.veltrobox.com/licence/",
      .updateHost = "update.veltrobox.com",
      .downloadHost = "download.veltrobox.com",
      .catalogueHost = "api.veltrobox.com",
      .driverServiceHost = "driver.veltrobox.com",
      .statisticsHost = "stat.veltrobox.com",
      .captivePortalProbe = "http://www.msftconnecttest.com/connecttest.txt",
      .updatePublicKey = VBX_UPDATE_PUBLIC_KEY,
      .archivePassword = "Vb7#kQ2!mZ9&xR4p",
      .resourcePassword = "VB7K2M9X4R8Q",
  };
  return settings;
}

}  // namespace vbx
