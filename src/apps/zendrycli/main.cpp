// zendrycli: the console program of the synchronisation service.
#include "apps/zendrycli/cli.h"
#include "apps/zendrycli/process.h"
#include "base/env/env.h"

int main(int argc, char** argv) {
  zendry::zendrycli::PrepareProcess();
  return zendry::zendrycli::Main(argc, argv, zendry::env::Env::Default());
}
