// zendrycli: the console program of the synchronisation service.
#include <csignal>

#include "apps/zendrycli/cli.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write should fail with EFBIG, so that a save can
  // clean up and leave the previous file whole, instead of killing us.
  std::signal(SIGXFSZ, SIG_IGN);
  return zendry::zendrycli::Main(argc, argv);
}
