// The platform's part of finding the home folder: which environment
// variables name it, in which order, and how a variable's value is read.
#pragma once

#include <string>
#include <vector>

namespace zendry::cc {

// Groups of environment variables that name the home folder, in the order
// they are tried; a group's value is its variables' values joined. On Linux
// HOME, then HOMEDRIVE with HOMEPATH; Windows puts USERPROFILE, the profile
// folder every session has, between the two.
const std::vector<std::vector<const char*>>& HomeEnvNames();

// The value of the environment variable `name` as UTF-8; empty when unset.
std::string EnvValue(const char* name);

}  // namespace zendry::cc
