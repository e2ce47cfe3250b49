/*
 * Carries out the catalogue and icon fetches as task procedures, giving each fetch a callback
 * through which it can see that the task was stopped.
 */
#include "tasks/SoftwareTask.h"

#include "online/SoftwareClass.h"
#include "tasks/WorkThread.h"

namespace vbx {

void SoftwareListProcedure(TTaskThread& task, online::TSoftwareClass& software) {
  if (!task.owner.IsOnline()) {
    software.CatalogueLoaded = false;
    software.ErrorText = online::kTextCatalogueFailed;
    return;
  }
  software.hooks.stopRequested = [&task] { return task.Terminated(); };
  software.FetchCatalogue();
  // The hook refers to this task, so it must not outlive the procedure.
  software.hooks.stopRequested = nullptr;
}

void SoftwareIconProcedure(TTaskThread& task, online::TSoftwareClass& software) {
  auto item = std::static_pointer_cast<online::TSoftItem>(task.params.record);
  if (!item) return;
  task.answer = software.FetchIcon(*item, [&task] { return task.Terminated(); });
}

}  // namespace vbx
