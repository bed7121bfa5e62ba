#pragma once

namespace orvane::platform {

// Closes this process to the other processes of its own user: from now on they can neither
// attach a debugger to it nor reach its memory or descriptors through /proc/<pid>. Only a
// process allowed to trace any process (root) still can. Programs it starts are not affected:
// each one becomes inspectable again when it is executed. False when the system refused.
bool make_process_private();

// Whether a tracer is attached to this process (a debugger that attached before it made
// itself private stays attached). True as well when the system cannot tell.
bool is_traced();

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that no
// file this process opens later lands on one of them and is taken for standard input, output
// or error by what it starts. False when one could not be opened.
bool open_closed_standard_descriptors();

}  // namespace orvane::platform
