// The simulated disks as a layer over the platform's disks. Kept apart from
// SimulatedDisks.h so that Windows code (whose headers rename some of that
// class's methods) can call it.
#pragma once

namespace vbx::disk {

// Lays the simulation over the installed platform's disks: simulated disks
// join the real ones when VBX_SIMULATED_DISKS names a manifest. Called by
// the program's entry (and tools and tests) after the platform is installed.
void LaySimulatedDisks();

}  // namespace vbx::disk
