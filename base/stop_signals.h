// The stop signals (SIGINT and SIGTERM) and threads that never take them:
// a process hands them to one thread of its choice (its signal watcher),
// so every other thread it starts keeps them blocked.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace drivlet::base {

// SIGINT and SIGTERM.
sigset_t StopSignals();

// Starts body on a thread that is named name (at most 15 characters) and
// has the stop signals blocked from its first instruction on.
std::thread StartWithoutStopSignals(const char* name,
                                    std::function<void()> body);

}  // namespace drivlet::base
