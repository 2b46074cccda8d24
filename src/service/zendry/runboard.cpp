#include "service/zendry/runboard.h"

#include <nlohmann/json.hpp>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "sync/sync.h"

namespace zendry::zendry {

namespace {

using Json = nlohmann::ordered_json;

// A board is small: a few tasks with one error text each.
constexpr size_t kBoardLimit = 1 << 20;

}  // namespace

RunBoard::RunBoard(env::Env* env, std::string path, pid_t pid) : env_(env), path_(std::move(path)), pid_(pid) {
  std::lock_guard lock(mu_);
  save();  // a board of no task replaces an earlier process's
}

size_t RunBoard::Add(const std::string& src, const std::string& dest) {
  std::lock_guard lock(mu_);
  TaskRun t;
  t.Src = src;
  t.Dest = dest;
  tasks_.push_back(std::move(t));
  ids_.push_back(nextId_);
  save();
  return nextId_++;
}

TaskRun* RunBoard::find(size_t id) {
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] == id) return &tasks_[i];
  }
  return nullptr;
}

void RunBoard::Remove(size_t id) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] != id) continue;
    tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
    ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(i));
    save();
    return;
  }
}

namespace {

// What a run stopped on request left: the step text of the pass's chain
// ("Sync stopped: 3 operation(s) done, 7 left for the next run").
std::string stoppedText(const Error& err) {
  const auto* link = err.As<errors::ErrorInfo>();
  if (link && !link->Cmd.empty() && link->Cmd[0].IsText()) return link->Cmd[0].String();
  return err.Text();
}

}  // namespace

void RunBoard::Ended(size_t id, std::chrono::system_clock::time_point at, const Error& err) {
  std::lock_guard lock(mu_);
  TaskRun* t = find(id);
  if (!t) return;
  t->Ran = true;
  t->EndedAt = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  t->Ok = !err;
  t->Stopped = sync::IsStopped(err);
  t->Error = !err ? "" : t->Stopped ? stoppedText(err) : err.Text();
  save();
}

void RunBoard::SetMissing(size_t id, bool missing) {
  std::lock_guard lock(mu_);
  TaskRun* t = find(id);
  if (!t || t->Missing == missing) return;
  t->Missing = missing;
  save();
}

void RunBoard::save() {
  Json tasks = Json::array();
  for (const TaskRun& t : tasks_) {
    Json j = {{"src", t.Src}, {"dest", t.Dest}, {"ran", t.Ran}};
    if (t.Ran) {
      j["ended_at"] = t.EndedAt;
      j["ok"] = t.Ok;
      if (t.Stopped) j["stopped"] = true;
      if (!t.Ok) j["error"] = t.Error;
    }
    if (t.Missing) j["missing"] = true;
    tasks.push_back(std::move(j));
  }
  const Json board = {{"pid", pid_}, {"tasks", std::move(tasks)}};
  // Names may hold bytes that are not UTF-8: replaced, never a throw.
  const std::string text = board.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
  // Only a view for people: a board that cannot be written costs "status"
  // its outcomes, never a run. Said once.
  if (Error err = env::SaveFile(*env_, path_, text, 0600)) {
    if (!warned_) log::Warn("the run board", path_, "cannot be written:", err);
    warned_ = true;
    return;
  }
  warned_ = false;
}

BoardRead ReadRunBoard(env::Env& env, const std::string& path) {
  BoardRead out;
  std::string text;
  if (Error err = env::ReadFile(env, path, kBoardLimit, &text)) {
    out.Err = err;
    return out;
  }
  const Json j = Json::parse(text, nullptr, false);
  auto bad = [&] {
    out = BoardRead();
    out.Err = Error::New("the run board " + path + " does not decode");
    return out;
  };
  if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer() || !j.contains("tasks") ||
      !j["tasks"].is_array()) {
    return bad();
  }
  try {
    out.Pid = j["pid"].get<pid_t>();
    for (const Json& t : j["tasks"]) {
      if (!t.is_object()) return bad();
      TaskRun r;
      r.Src = t.value("src", "");
      r.Dest = t.value("dest", "");
      r.Ran = t.value("ran", false);
      r.EndedAt = t.value("ended_at", int64_t{0});
      r.Ok = t.value("ok", false);
      r.Stopped = t.value("stopped", false);
      r.Error = t.value("error", "");
      r.Missing = t.value("missing", false);
      out.Tasks.push_back(std::move(r));
    }
  } catch (const Json::exception&) {  // a value of the wrong type
    return bad();
  }
  return out;
}

}  // namespace zendry::zendry
