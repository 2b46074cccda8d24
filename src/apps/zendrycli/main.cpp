// zendrycli: the console program of the synchronisation service.
#include "apps/zendrycli/cli.h"
#include "apps/zendrycli/process.h"

int main(int argc, char** argv) {
  zendry::zendrycli::PrepareProcess();
  return zendry::zendrycli::Main(argc, argv);
}
