/*
 * Fans one buffer out to several writers; each writer keeps its first error and is skipped from
 * then on, while Fails counts the writers that failed.
 */
#include "stg/multiwriter.h"

namespace zendry::stg {

OptimisticMultiWriter::OptimisticMultiWriter(const std::vector<io::Writer*>& ws) {
  Writers.reserve(ws.size());
  for (io::Writer* w : ws) Writers.push_back(OptimisticWriter{w, Error()});
}

Error OptimisticMultiWriter::Write(std::string_view data) {
  for (OptimisticWriter& w : Writers) {
    // A writer with an error is skipped, so it sees nothing after its failure, and each writer
    // adds at most one to Fails.
    if (w.Err) continue;
    if (Error err = w.W->Write(data)) {
      w.Err = err;
      ++Fails;
    }
  }
  // Success is returned even when every writer has failed; callers read Writers[i].Err and Fails
  // instead.
  return {};
}

}  // namespace zendry::stg
