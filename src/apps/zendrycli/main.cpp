// zendrycli: the console program of the synchronisation service.
#include "apps/zendrycli/cli.h"

int main(int argc, char** argv) { return zendry::zendrycli::Main(argc, argv); }
