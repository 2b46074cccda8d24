// The command line of a Windows process: one string that the started
// program splits into its arguments again (by the rules of the C runtime's
// start-up code, CommandLineToArgvW).
#pragma once

#include <string>
#include <vector>

namespace zendry::zendrycli {

// Joins `argv` with blanks, quoting each argument so that the program gets
// it back unchanged: arguments with a blank, a tab, a quote or nothing at
// all are put in quotes, quotes inside are escaped with a backslash, and
// backslashes are doubled where they come before a quote.
std::string JoinCommandLine(const std::vector<std::string>& argv);

}  // namespace zendry::zendrycli
