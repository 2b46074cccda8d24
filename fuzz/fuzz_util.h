// Helpers shared by the fuzz targets: a check that stops the fuzzer with a
// message when a property of a parser does not hold, and scratch files for
// parsers that read from a path.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/env/env.h"

namespace zendry::fuzz {

// Stops the run so that libFuzzer keeps the input that broke `cond`.
#define FUZZ_CHECK(cond)                                                           \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #cond); \
      __builtin_trap();                                                            \
    }                                                                              \
  } while (0)

// A folder of this process for scratch files: under /dev/shm when it exists
// (no disk writes per input), else under TMPDIR or /tmp. Made once.
const std::string& ScratchDir();

// Writes `data` to ScratchDir()/name, replacing it, without flushing to disk
// (the file lives only for one input). Traps when the file cannot be
// written: a fuzzer that cannot set up its input must not report success.
std::string WriteScratch(const std::string& name, std::string_view data);

// Removes ScratchDir()/name and what Open-style code left beside it
// (name + each suffix); missing files are fine.
void RemoveScratch(const std::string& name, std::initializer_list<std::string_view> suffixes = {});

// Splits `data` at its first NUL: the part before and the part after (the
// second is empty when there is no NUL).
std::pair<std::string_view, std::string_view> SplitAtNul(std::string_view data);

}  // namespace zendry::fuzz
