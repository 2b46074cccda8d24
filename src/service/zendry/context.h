// What the service runs with, built once by each program's main (and by
// each test for itself) and handed down: nothing below main reaches for a
// process-wide value of its own.
#pragma once

#include <memory>
#include <string>

#include "base/env/env.h"
#include "base/io/io.h"

namespace zendry::zendry {

struct Context {
  // The file layer everything of the service goes through; must outlive
  // whatever is made with this context. Programs hand down
  // env::Env::Default(), tests a folder-bound or fault-injecting one.
  env::Env* env = env::Env::Default();
  // The configuration folder (zendry.conf, zendry.log, the lock, the
  // reports, the change logs); set by Init, empty before.
  std::string configDir;
  // The log file (zendry.log) Init opens with InitLog, for front ends that
  // send the log to more places; null otherwise.
  std::shared_ptr<io::Writer> logFile;
};

}  // namespace zendry::zendry
