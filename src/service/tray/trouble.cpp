/*
 * Turns error text into short tool tip lines with secrets masked, tracks which task threads are
 * failing, and passes failed-run chains found in the log to a TroubleSink. FailureTap::Write spots
 * the header of a failed run, and ChainSummary reduces its chain to "step: cause". Trouble keeps
 * the failing threads and the last error under one mutex.
 */
#include "service/tray/trouble.h"

#include "service/tray/cause.h"

namespace zendry::tray {

namespace {

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The next search starts after the inserted text, so a replacement that contains `what` is not
  // matched again. An empty `what` returns early because it would match everywhere.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// Blanks out the value of every "secret_key=" up to the next "&", ";" or
// blank.
void hideKeyValues(std::string& s) {
  constexpr std::string_view kKey = "secret_key=";
  for (size_t at = s.find(kKey); at != std::string::npos; at = s.find(kKey, at + 1)) {
    const size_t from = at + kKey.size();
    const size_t to = s.find_first_of("&; \t", from);
    s.replace(from, (to == std::string::npos ? s.size() : to) - from, "***");
  }
}

}  // namespace

std::string OneLine(std::string_view text, const std::vector<std::string>& secrets, size_t max) {
  std::string s(text);
  for (const auto& secret : secrets) replaceAll(s, secret, "***");
  hideKeyValues(s);
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool blank = c < 0x20 || c == 0x7f || c == ' ';
    if (blank) {
      // Leading blanks are dropped, and a blank is added only after a non-blank, so each run of
      // blanks becomes one.
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > max) {
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    out.resize(cut);
    out += "…";
  }
  return out;
}

std::string ChainSummary(std::string_view logText) {
  constexpr std::string_view kLink = " ==> ";
  std::string_view deepest;
  size_t at = 0;
  while (at <= logText.size()) {
    size_t nl = logText.find('\n', at);
    std::string_view line = logText.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Each later matching line overwrites the one before, so the last " ==> ... ~ ..." line wins.
    // Lines without " ~ " are ignored.
    if (line.substr(0, kLink.size()) == kLink && line.find(" ~ ") != std::string_view::npos) deepest = line;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  if (deepest.empty()) return std::string(logText.substr(0, logText.find('\n')));
  deepest.remove_prefix(kLink.size());
  const size_t tilde = deepest.find(" ~ ");
  // The part before " ~ " is the cause and the part after it is the step, so the result puts the
  // step first.
  return std::string(deepest.substr(tilde + 3)) + ": " + std::string(deepest.substr(0, tilde));
}

Trouble::Change Trouble::Failed(std::thread::id who, std::string what) {
  std::lock_guard<std::mutex> g(mu_);
  Change c;
  // entered is true only when no task was failing before this call. A repeated failure of the same
  // thread just keeps its entry.
  c.entered = failing_.empty();
  failing_.insert(who);
  last_ = std::move(what);
  c.inTrouble = true;
  c.last = last_;
  return c;
}

Trouble::Change Trouble::Succeeded(std::thread::id who) {
  std::lock_guard<std::mutex> g(mu_);
  Change c;
  // cleared needs this thread to have been failing and to have been the last one that was. last_
  // is kept, but it is reported only while in trouble.
  c.cleared = failing_.erase(who) > 0 && failing_.empty();
  c.inTrouble = !failing_.empty();
  if (c.inTrouble) c.last = last_;
  return c;
}

Trouble::Change Trouble::Now() {
  std::lock_guard<std::mutex> g(mu_);
  Change c;
  c.inTrouble = !failing_.empty();
  if (c.inTrouble) c.last = last_;
  return c;
}

Error FailureTap::Write(std::string_view data) {
  // The header line of the chain the sync thread logs when a run fails.
  const std::string_view first = data.substr(0, data.find('\n'));
  // Only the first line is checked, so the phrase quoted in a later line does not count.
  if (first.find("[WARN]") != std::string_view::npos && first.ends_with("travix.Run failed:")) {
    const std::string summary = ChainSummary(data);
    const std::string words = CauseOfText(summary);
    sink_->RunFailed(words.empty() ? summary : words);
  }
  return {};
}

}  // namespace zendry::tray
