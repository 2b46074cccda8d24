// What the service runs with, built once by each program's main (and by
// each test for itself) and handed down: nothing below main reaches for a
// process-wide value of its own.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/env/env.h"
#include "base/io/io.h"
#include "service/zendry/clock.h"

namespace zendry::zendry {

struct Context {
  // The file layer everything of the service goes through; must outlive
  // whatever is made with this context. Programs hand down
  // env::Env::Default(), tests a folder-bound or fault-injecting one.
  env::Env* env = env::Env::Default();
  // The time source of the tasks' timers and of the configuration watcher:
  // the steady clock in programs, a FakeClock in tests. Must outlive the
  // service.
  Clock* clock = Clock::Real();
  // The configuration folder (zendry.conf, zendry.log, the lock, the
  // reports, the change logs); set by Init, empty before.
  std::string configDir;
  // The log file (zendry.log) Init opens with InitLog, for front ends that
  // send the log to more places; null otherwise.
  std::shared_ptr<io::Writer> logFile;

  // A context with the file layer `e` and the configuration folder `dir`,
  // the rest as above: what a test of the service builds for itself.
  static Context At(env::Env* e, std::string dir) {
    Context c;
    c.env = e;
    c.configDir = std::move(dir);
    return c;
  }
};

}  // namespace zendry::zendry
