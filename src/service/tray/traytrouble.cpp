#include "service/tray/traytrouble.h"

#include <thread>

namespace zendry::tray {

TrayTrouble::TrayTrouble(std::string title, Balloon balloon) : title_(std::move(title)), balloon_(std::move(balloon)) {}

void TrayTrouble::Attach(TrayFace* face, std::shared_ptr<syncState> state) {
  if (!balloon_) {
    balloon_ = [face](const std::string& t, const std::string& text) { face->ShowBalloon(t, text); };
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    face_ = face;
    state_ = std::move(state);
  }
  // Failures from before are shown now.
  const Trouble::Change now = core_.Now();
  if (now.inTrouble) post(now);
}

void TrayTrouble::SetSecrets(std::vector<std::string> secrets) {
  std::lock_guard<std::mutex> g(mu_);
  secrets_ = std::move(secrets);
}

void TrayTrouble::Detach() {
  std::lock_guard<std::mutex> g(mu_);
  face_ = nullptr;
}

std::string TrayTrouble::ToolTipFor(const Trouble::Change& now) {
  if (!now.inTrouble) return kToolTip;
  return std::string(kTroublePrefix) + now.last + "\n" + kToolTip;
}

std::string TrayTrouble::ToolTip() {
  std::string line;
  {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t latest = 0;
    for (const auto& [id, a] : activity_) {
      if (a.first > latest) {
        latest = a.first;
        line = a.second;
      }
    }
  }
  const std::string rest = ToolTipFor(core_.Now());
  return line.empty() ? rest : line + "\n" + rest;
}

void TrayTrouble::SetActivity(uint64_t id, std::string line) {
  std::lock_guard<std::mutex> g(mu_);
  if (line.empty()) {
    activity_.erase(id);
  } else {
    activity_[id] = {++activitySeq_, std::move(line)};
  }
  postToolTipLocked();
}

void TrayTrouble::postToolTipLocked() {
  // One queued update at a time: it shows the state as it is when it runs,
  // so uploads that report often never pile up calls on the window thread.
  if (face_ == nullptr || tipPosted_) return;
  tipPosted_ = true;
  TrayFace* face = face_;
  face->Post([this, face] {
    {
      std::lock_guard<std::mutex> g(mu_);
      tipPosted_ = false;
      if (face_ != face) return;  // detached meanwhile
    }
    face->SetToolTip(ToolTip());
  });
}

void TrayTrouble::RunFailed(std::string what) {
  std::vector<std::string> secrets;
  {
    std::lock_guard<std::mutex> g(mu_);
    secrets = secrets_;
  }
  post(core_.Failed(std::this_thread::get_id(), OneLine(what, secrets)));
}

void TrayTrouble::RunSucceeded() {
  const Trouble::Change c = core_.Succeeded(std::this_thread::get_id());
  if (c.cleared) post(c);
}

void TrayTrouble::post(const Trouble::Change& c) {
  std::lock_guard<std::mutex> g(mu_);
  if (state_) state_->SetTrouble(c.inTrouble);
  if (face_ == nullptr) return;
  TrayFace* face = face_;
  // The tool tip follows the state as it is when the window thread gets to
  // it, so that changes from several threads end with the latest.
  face->Post([this, face, entered = c.entered, line = c.last] {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (face_ != face) return;  // detached meanwhile
    }
    face->SetToolTip(ToolTip());
    if (entered) balloon_(title_, std::string(kTroublePrefix) + line);
  });
}

}  // namespace zendry::tray
