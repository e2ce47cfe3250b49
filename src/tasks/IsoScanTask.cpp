/*
 * Runs the image search under the task's cancel flag and records a hit unless the task was
 * terminated.
 */
#include "tasks/IsoScanTask.h"

#include "images/ISOClass.h"
#include "tasks/WorkThread.h"

namespace vbx {

void IsoScanProcedure(TTaskThread& task, TISOClass& iso) {
  const std::string image = FindImageInIso(iso, task.params.path, task.cancel.get());
  if (!image.empty() && !task.Terminated()) task.results.push_back(image);
}

}  // namespace vbx
