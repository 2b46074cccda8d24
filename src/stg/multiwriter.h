// A writer that copies every buffer into several writers and keeps going
// when some of them fail: a failing writer is marked and left out from then
// on, the others go on receiving. The fan-out destination uses it so that
// one broken destination does not stop the others.
//
// Not safe for concurrent use.
#pragma once

#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::stg {

struct OptimisticWriter {
  io::Writer* W = nullptr;  // not owned
  Error Err;                // the first error writing to W gave; none while it works
};

class OptimisticMultiWriter final : public io::Writer {
 public:
  OptimisticMultiWriter() = default;
  explicit OptimisticMultiWriter(const std::vector<io::Writer*>& ws);

  // Writes all of `data` to each writer, in order, whose Err is none; a
  // writer that fails gets the error in its Err and Fails grows by one.
  // Always succeeds: the whole buffer counts as taken.
  Error Write(std::string_view data) override;

  std::vector<OptimisticWriter> Writers;
  int Fails = 0;  // number of writers whose Err is set
};

}  // namespace zendry::stg
