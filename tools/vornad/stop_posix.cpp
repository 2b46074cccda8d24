/*
 * PrepareStop blocks SIGINT and SIGTERM before any thread starts, so threads inherit the mask; a
 * detached thread from OnStop takes the first with sigwait and then calls the stop function.
 */
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "vornad/stop.h"

namespace zendry::vornad {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void PrepareStop() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void OnStop(std::function<void()> stop) {
  std::thread([stop = std::move(stop)] {
    const sigset_t set = stopSignals();
    int sig = 0;
    sigwait(&set, &sig);
    stop();
  }).detach();
}

}  // namespace zendry::vornad
