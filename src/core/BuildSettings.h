// Values that are settings of the build: addresses of the maker's web pages and
// servers, and the archive passwords. Kept here, in one place, and nowhere else
// as literals. The passwords are secrets: never log them or put them in texts.
#pragma once

#include <string>

namespace vbx {

struct BuildSettings {
  // Web pages.
  std::string webSite;          // "URLInfoAbout" of the uninstall entry, incomplete-components message
  std::string helpPage;
  std::string tutorialPage;
  std::string licencePage;      // the installer window's agreement link
  // Servers of the online services.
  std::string updateHost;       // update document and component downloads
  std::string downloadHost;
  std::string catalogueHost;    // OS image and software catalogues
  std::string driverServiceHost;
  // The network driver service: the look-up address, the base address of
  // package names without a scheme, the address whose answer tells the service
  // is reachable, and the AES-128 key and initialisation vector (16 characters
  // each) of its answers. The key is a secret: never log it.
  std::string driverServiceUrl;
  std::string driverDownloadBase;
  std::string driverProbeUrl;
  std::string driverAesKey;
  std::string driverAesIv;
  std::string statisticsHost;      // usage statistics receiver; empty: no reports at all
  // The statistics service token (32 lower-case hexadecimal digits): it only
  // enters each report's signature and is never sent or shown.
  std::string statisticsToken;
  // Addresses whose answer tells the statistics sender it is online.
  std::string statisticsProbeUrl;
  std::string statisticsFallbackProbeUrl;
  std::string captivePortalProbe;  // address whose answer tells a real internet connection
  // Ed25519 public key (64 hex digits) that signs the update document, from the
  // build's key file; the document is accepted only with a valid signature
  // ("update.json.sig" beside it). Empty: no document is ever accepted.
  std::string updatePublicKey;
  // Archive passwords of the payload.
  std::string archivePassword;     // every payload and tool archive but the resource one
  std::string resourcePassword;    // the resource archive only
};

// The settings in force (the build's values).
const BuildSettings& Settings();

// Names of the program, used in paths, registry keys and task names.
inline constexpr const char* kProductName = "Veltrobox";
inline constexpr const char* kProgramFile = "Veltrobox.exe";
inline constexpr const char* kDisplayName = "青柚子U盘启动装机工具";

}  // namespace vbx
