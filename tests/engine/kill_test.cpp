// Jobs of the real travix program killed at random moments, with random
// edits, renames (chains, swaps, replacements) and deletes between them.
// After one clean job the destination equals the source byte for byte, no
// temporary file is left, and the job after that has nothing to do.
//
// ZENDRY_KILL_SEED replays a run (the seed is printed); ZENDRY_KILL_JOBS sets
// the number of killed jobs (scripts/kill-soak.sh runs 100 and more).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "engine_fixture.h"
#include "testutil/testutil.h"

extern char** environ;

namespace zendry::enginetest {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

long envOr(const char* name, long def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : def;
}

// Runs travix with its log on a pipe and kills it with SIGKILL once it has
// written `killAfter` log lines (it may finish first). Progress, not time,
// picks the moment, so a seed replays the same cut.
bool RunKilled(const std::vector<std::string>& args, long killAfter) {
  const std::string prog = testutil::BuiltProgram("src/apps/travix/travix");
  std::vector<std::string> all = {prog, "--verbose"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ADD_FAILURE() << "pipe", false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return ADD_FAILURE() << "spawn " << prog, false;
  }
  long lines = 0;
  bool killed = false;
  char buf[4096];
  for (;;) {
    if (!killed && lines >= killAfter) {
      kill(pid, SIGKILL);
      killed = true;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  }
  close(fds[0]);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL;
}

// The source tree and the random changes a user makes between jobs.
class Tree2k {
 public:
  Tree2k(std::string root, uint64_t seed) : root_(std::move(root)), rng_(seed) {}

  void Make(int files) {
    for (int i = 0; i < files; ++i) write(freshName());
  }

  void Change() {
    auto files = list();
    if (files.size() < 10) return;
    std::shuffle(files.begin(), files.end(), rng_);
    size_t at = 0;
    auto next = [&] { return files[at++ % files.size()]; };
    for (int i = pick(5, 25); i > 0; --i) write(next());  // edits
    for (int i = pick(0, 10); i > 0; --i) {                // renames, some into new folders
      const std::string a = next();
      mv(a, freshName());
    }
    for (int i = pick(0, 3); i > 0; --i) {  // chains of three: c -> d (new), b -> c, a -> b
      const std::string a = next(), b = next(), c = next();
      if (a == b || b == c || a == c) continue;
      mv(c, freshName());
      mv(b, c);
      mv(a, b);
    }
    for (int i = pick(0, 3); i > 0; --i) {  // swaps
      const std::string a = next(), b = next();
      if (a == b) continue;
      const std::string t = root_ + "/swap.tmp";
      fs::rename(root_ + "/" + a, t);
      mv(b, a);
      fs::rename(t, root_ + "/" + b);
    }
    for (int i = pick(0, 4); i > 0; --i) {  // replacements: mv -f a b
      const std::string a = next(), b = next();
      if (a != b) mv(a, b);
    }
    for (int i = pick(0, 15); i > 0; --i) {  // deletes
      std::error_code ec;
      fs::remove(root_ + "/" + next(), ec);
    }
    for (int i = pick(0, 15); i > 0; --i) write(freshName());  // new files
    if (pick(0, 3) == 0) {  // a file becomes a folder holding it
      const std::string a = next();
      if (fs::is_regular_file(root_ + "/" + a)) {
        mv(a, "moving.tmp");
        fs::create_directories(root_ + "/" + a);
        mv("moving.tmp", a + "/" + "inner");
      }
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::vector<std::string> list() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root_).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string freshName() {
    const std::string dir = "d" + std::to_string(pick(0, 40));
    for (;;) {
      std::string k = dir + "/f" + std::to_string(serial_++);
      if (pick(0, 9) == 0) k = "x" + std::to_string(serial_++);  // some at the top
      if (!fs::exists(root_ + "/" + k)) return k;
    }
  }

  // Mixed sizes: mostly small, a few up to 256 KiB.
  void write(const std::string& key) {
    const int kind = pick(0, 99);
    const size_t size = kind < 70 ? pick(0, 2000) : kind < 97 ? pick(2000, 40000)
                                                               : pick(100000, 262144);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng_());
    const std::string path = root_ + "/" + key;
    fs::create_directories(fs::path(path).parent_path());
    testutil::WriteFile(path, data);
  }

  void mv(const std::string& a, const std::string& b) {
    const std::string pb = root_ + "/" + b;
    std::error_code ec;
    fs::create_directories(fs::path(pb).parent_path(), ec);
    fs::rename(root_ + "/" + a, pb, ec);
  }

  std::string root_;
  std::mt19937_64 rng_;
  int serial_ = 0;
};

TEST(KillTest, KilledJobsConvergeAfterOneCleanJob) {
  const uint64_t seed = static_cast<uint64_t>(envOr("ZENDRY_KILL_SEED", std::random_device{}()));
  const long jobs = envOr("ZENDRY_KILL_JOBS", 20);
  std::printf("kill test: seed %llu, %ld jobs (ZENDRY_KILL_SEED=%llu replays it)\n",
              static_cast<unsigned long long>(seed), jobs, static_cast<unsigned long long>(seed));
  SCOPED_TRACE(::testing::Message() << "ZENDRY_KILL_SEED=" << seed);
  TempDir src, dst, state;
  Tree2k tree(src.path(), seed);
  tree.Make(2000);
  const std::vector<std::string> args = {"--delete", "--state", state.path(), src.path(),
                                         dst.path()};
  std::mt19937_64 cut(seed ^ 0x9e3779b97f4a7c15ULL);
  int killed = 0;
  for (long job = 0; job < jobs; ++job) {
    // The first job copies everything (about two log lines per file); later
    // ones do a few hundred operations at most.
    const long most = job == 0 ? 4000 : 400;
    if (RunKilled(args, std::uniform_int_distribution<long>(0, most)(cut))) ++killed;
    tree.Change();
  }
  std::printf("kill test: %d of %ld jobs were killed\n", killed, jobs);

  auto clean = RunTravix(args);
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  const auto want = Tree(src.path()), got = Tree(dst.path());
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << k;
    } else if (it->second != v) {
      ADD_FAILURE() << "differs " << k << " (" << it->second.size() << " bytes, want " << v.size()
                    << ")";
    }
  }
  for (const auto& [k, v] : got) {
    if (!want.count(k)) ADD_FAILURE() << "stray " << k << " (" << v.size() << " bytes)";
  }
  auto again = RunTravix(args);
  EXPECT_EQ(again.out, "ok: nothing to do\n") << again.err;
}

}  // namespace
}  // namespace zendry::enginetest
