/*
 * Holds the process-wide set of platform interface pointers; installing copies the pointers, not
 * the objects.
 */
#include "platform/Platform.h"

namespace vbx::platform {
namespace {
Platform g_platform;
}

Platform& Os() { return g_platform; }

void InstallPlatform(const Platform& platform) { g_platform = platform; }

}  // namespace vbx::platform
