/*
 * Parses a JOURNAL_STREAM value as two decimal numbers and compares them with a stream's device
 * and inode. It also builds a writer that copies each write to two writers.
 */
#include "apps/zendrycli/journal.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace zendry::zendrycli {

namespace {

// Plain decimal digits, at least one, without overflow.
std::optional<uint64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects a digit that would push v*10+d past the maximum. With v = 1844674407370955161, d = 6
    // is refused, since (max-6)/10 = 1844674407370955160, but d = 5 is accepted and gives max.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

class TeeWriter final : public io::Writer {
 public:
  TeeWriter(std::shared_ptr<io::Writer> primary, std::shared_ptr<io::Writer> copy)
      : primary_(std::move(primary)), copy_(std::move(copy)) {}

  Error Write(std::string_view data) override {
    // The copy is written even when the primary fails, and its error is dropped.
    Error err = primary_->Write(data);
    (void)copy_->Write(data);
    return err;
  }

 private:
  const std::shared_ptr<io::Writer> primary_;
  const std::shared_ptr<io::Writer> copy_;
};

}  // namespace

bool JournalStreamNames(std::string_view value, dev_t dev, ino_t ino) {
  const size_t colon = value.find(':');
  // Splits at the first colon. A second colon leaves a non-digit in the inode part, so parsing
  // fails.
  if (colon == std::string_view::npos) return false;
  const auto d = parseDecimal(value.substr(0, colon));
  const auto i = parseDecimal(value.substr(colon + 1));
  return d && i && *d == static_cast<uint64_t>(dev) && *i == static_cast<uint64_t>(ino);
}

std::shared_ptr<io::Writer> Tee(std::shared_ptr<io::Writer> primary, std::shared_ptr<io::Writer> copy) {
  return std::make_shared<TeeWriter>(std::move(primary), std::move(copy));
}

}  // namespace zendry::zendrycli
