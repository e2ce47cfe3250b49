// The simulated-boot task: boots the task's USB disk (params.disk) or, without
// a disk, the ISO image at params.path in the emulator, in the boot mode of
// params.number (0 BIOS, 1 UEFI 64-bit, 2 UEFI 32-bit). It lasts as long as
// the emulator runs and ends the emulator when the task is stopped.
#pragma once

namespace vbx {

// Shown instead of a test of an ISO image when the file is not one.
inline constexpr const char* kTextIsoInvalid = "ISO文件不存在或无效，请重新选择。";

class TQemuClass;
class TTaskThread;

// The procedure of task kind 7. The task's result is the driver's error text
// (empty after a clean run); it makes no stage reports.
void SimBootProcedure(TTaskThread& task, TQemuClass& qemu);

}  // namespace vbx
