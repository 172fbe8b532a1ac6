// The bus client's network thread, joined once and awaited by many.
#include "mqtt/network_thread.h"

#include <utility>

#include "base/stop_signals.h"

namespace drivlet::mqtt {

NetworkThread::NetworkThread(std::function<void()> body) {
  base::MutexLock lock(muThread);
  // SIGINT and SIGTERM go to the process's signal watcher, never to it.
  thread = base::StartWithoutStopSignals("mqtt-network", std::move(body));
  id = thread.get_id();
}

NetworkThread::~NetworkThread() {
  base::MutexLock lock(muThread);
  if (!thread.joinable()) return;
  // The client's last owner may be the thread itself, once its handler
  // has returned.
  if (IsCurrent()) {
    thread.detach();
  } else {
    thread.join();
  }
}

void NetworkThread::Join() {
  base::MutexLock lock(muThread);
  if (thread.joinable()) thread.join();
}

bool NetworkThread::Joined() const {
  base::MutexLock lock(muThread);
  return !thread.joinable();
}

}  // namespace drivlet::mqtt
