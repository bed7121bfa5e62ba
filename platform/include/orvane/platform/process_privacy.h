#pragma once

namespace orvane::platform {

// Closes this process to the other processes of its own user: from now on they can neither
// attach a debugger to it nor reach its memory or descriptors through /proc/<pid>. Only a
// process allowed to trace any process (root) still can. Programs it starts are not affected:
// each one becomes inspectable again when it is executed. False when the system refused.
bool make_process_private();

}  // namespace orvane::platform
