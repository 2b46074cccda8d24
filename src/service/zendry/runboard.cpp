#include "service/zendry/runboard.h"

#include <nlohmann/json.hpp>

#include "base/log/log.h"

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
  tasks_.push_back(TaskRun{src, dest});
  save();
  return tasks_.size() - 1;
}

void RunBoard::Ended(size_t i, std::chrono::system_clock::time_point at, const Error& err) {
  std::lock_guard lock(mu_);
  if (i >= tasks_.size()) return;
  TaskRun& t = tasks_[i];
  t.Ran = true;
  t.EndedAt = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  t.Ok = !err;
  t.Error = err ? err.Text() : "";
  save();
}

void RunBoard::save() {
  Json tasks = Json::array();
  for (const TaskRun& t : tasks_) {
    Json j = {{"src", t.Src}, {"dest", t.Dest}, {"ran", t.Ran}};
    if (t.Ran) {
      j["ended_at"] = t.EndedAt;
      j["ok"] = t.Ok;
      if (!t.Ok) j["error"] = t.Error;
    }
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
      r.Error = t.value("error", "");
      out.Tasks.push_back(std::move(r));
    }
  } catch (const Json::exception&) {  // a value of the wrong type
    return bad();
  }
  return out;
}

}  // namespace zendry::zendry
