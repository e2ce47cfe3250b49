// Task kind 23: finds the system image inside an ISO file.
#pragma once

namespace vbx {

class TTaskThread;
class TISOClass;

// Mounts the task's ISO (its path parameter) and leaves the image it picked
// as the task's only result; no result when it holds none. The ISO stays
// mounted while there is a result (the work thread unmounts it at its end).
void IsoScanProcedure(TTaskThread& task, TISOClass& iso);

}  // namespace vbx
