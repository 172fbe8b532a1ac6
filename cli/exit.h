// HandleExit: the signal watcher that stops a service on SIGINT or SIGTERM
// and ends the process.
#pragma once

#include "service/part.h"

namespace drivlet::cli {

// Takes over SIGINT and SIGTERM for the rest of the process and starts the
// signal watcher; returns at once. Until it is called those signals keep
// their default action. The watcher waits for the first of them, calls
// p.Stop() once and then ends the process with status 0: standard I/O is
// flushed, cleanups and static destructors do not run. Signals that arrive
// while Stop runs are absorbed. The calling thread, and threads it starts
// later, no longer receive the two signals.
//
// Call once, from the main thread. p must live until the process ends.
void HandleExit(service::Part& p);

}  // namespace drivlet::cli
