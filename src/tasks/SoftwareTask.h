// The software catalogue's task procedures: the catalogue fetched (only
// while the program is online) and one entry's icon fetched.
#pragma once

namespace vbx {

class TTaskThread;
namespace online {
class TSoftwareClass;
}

// Fetches the catalogue while online; otherwise the catalogue counts as not
// loaded with the failure text.
void SoftwareListProcedure(TTaskThread& task, online::TSoftwareClass& software);
// The task's record is the entry (online::TSoftItem); its answer tells
// whether an icon arrived.
void SoftwareIconProcedure(TTaskThread& task, online::TSoftwareClass& software);

}  // namespace vbx
