// zendry: the tray program of the synchronisation service.
#include <unistd.h>

#include <cstdio>

#include "apps/zendry/shell.h"
#include "base/env/env.h"

int main(int argc, char** argv) {
  const int code = zendry::tray::Main(argc, argv, zendry::env::Env::Default());
  std::fflush(nullptr);
  // The service's threads are never stopped; they end with the process here,
  // before static objects they may still use are torn down.
  ::_exit(code);
}
