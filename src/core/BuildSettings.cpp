#include "core/BuildSettings.h"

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
      // The maker's document-signing key (public half); replace with the real one.
      .updatePublicKey = "707F859A951975E699A061F6A710C956320025FA1B2B7C12ED0826CAE7FBA2D5",
      .archivePassword = "Vb7#kQ2!mZ9&xR4p",
      .resourcePassword = "VB7K2M9X4R8Q",
  };
  return settings;
}

}  // namespace vbx
