/*
 * Helpers for the engine tests that run the built travix program as a child process and inspect
 * the folders it works on. RunTravix and RunKilled start it with posix_spawn: RunTravix sends its
 * output to files, and RunKilled reads its log through a pipe. Tree takes a snapshot of a folder
 * to compare with another. Script and SetMtime change a source tree. Tree2k builds a random tree
 * and changes it from a single mt19937_64. Its helpers share rng_ and serial_, so the order of
 * calls alone fixes what a seed produces.
 */
#include "engine_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>

#include "testutil/testutil.h"

// Passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace zendry::enginetest {

namespace fs = std::filesystem;

ProgramResult RunTravix(const std::vector<std::string>& args) {
  testutil::TempDir io;
  const std::string outName = io.Sub("out"), errName = io.Sub("err");
  const std::string prog = testutil::BuiltProgram("src/apps/travix/travix");
  std::vector<std::string> all = {prog};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into `all`, which must stay alive until posix_spawn returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors 1 and 2 are opened in the child on truncated files under `io`; these files are
  // read only after the wait.
  posix_spawn_file_actions_addopen(&fa, 1, outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ProgramResult r;
  const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns an error number and does not set errno; on failure the result keeps status
  // -1.
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << prog << ": " << rc;
    return r;
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // Uses the shell's convention for a signal: a process ended by SIGKILL (9) gives 137.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = testutil::ProgramText(testutil::ReadFile(outName));
  r.err = testutil::ProgramText(testutil::ReadFile(errName));
  return r;
}

std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> t;
  std::error_code ec;
  // The error_code form ends the walk at the first error, and the EXPECT below reports it instead
  // of an exception.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), dir).generic_string();
    // Links are tested first because the iterator does not follow them; folders get no entry, so
    // an empty folder leaves no trace.
    if (it->is_symlink()) {
      t[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      t[rel] = testutil::ReadFile(it->path().string());
    }
  }
  EXPECT_FALSE(ec) << dir << ": " << ec.message();
  return t;
}

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  // getline drops each '\n', so "a\nb" and "a\nb\n" both give two lines.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

void SetMtime(const std::string& path, long sec) {
  // Sets both the access and the modification time; AT_SYMLINK_NOFOLLOW changes a link itself, not
  // its target.
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string LocalAddress(const std::string& dir, const std::string& mode) {
  std::string enc;
  // Percent-encodes every byte outside [A-Za-z0-9-_.]. For example, "/tmp/a b" becomes
  // "%2Ftmp%2Fa%20b", and buf holds "%XX" plus its NUL.
  for (unsigned char c : dir) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      enc += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      enc += buf;
    }
  }
  return "local:base=" + enc + (mode.empty() ? "" : "&symlink=" + mode);
}

void Script(const std::string& root, const std::vector<std::string>& ops) {
  for (const std::string& op : ops) {
    SCOPED_TRACE(op);
    std::istringstream in(op);
    std::string verb, a, b;
    in >> verb >> a;
    // `verb` and `a` are single words, and `b` is the rest of the line, so "write a alpha edited"
    // writes "alpha edited" to `a`.
    std::getline(in >> std::ws, b);
    const std::string pa = root + "/" + a, pb = root + "/" + b;
    if (verb == "mv") {
      ASSERT_EQ(std::rename(pa.c_str(), pb.c_str()), 0) << strerror(errno);
    } else if (verb == "mkdir") {
      ASSERT_EQ(::mkdir(pa.c_str(), 0755), 0);
    } else if (verb == "rmdir") {
      ASSERT_EQ(::rmdir(pa.c_str()), 0);
    } else if (verb == "rm") {
      ASSERT_EQ(::unlink(pa.c_str()), 0);
    } else if (verb == "write") {
      testutil::WriteFile(pa, b);
    } else {
      FAIL() << "unknown verb";
    }
  }
}

long EnvOr(const char* name, long def) {
  const char* v = std::getenv(name);
  // An empty value counts as unset; text that is not a number gives 0.
  return v && *v ? std::strtol(v, nullptr, 10) : def;
}

bool RunKilled(const std::vector<std::string>& args, long killAfter) {
  const std::string prog = testutil::BuiltProgram("src/apps/travix/travix");
  std::vector<std::string> all = {prog, "--verbose"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // The read end must not reach the child; the write end becomes the child's stderr through dup2,
  // which clears O_CLOEXEC on fd 2.
  if (pipe2(fds, O_CLOEXEC) != 0) return ADD_FAILURE() << "pipe", false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its write end so that read returns 0 once the child has exited.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return ADD_FAILURE() << "spawn " << prog, false;
  }
  long lines = 0;
  bool killed = false;
  char buf[4096];
  for (;;) {
    // The check runs before each read, so killAfter 0 kills before any log is read. The count
    // moves by whole chunks, so a few more lines may already have been written.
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

void Tree2k::Make(int files) {
  for (int i = 0; i < files; ++i) write(freshName());
}

void Tree2k::Change() {
  auto files = list();
  // Returns before drawing any random number, so a small tree leaves the sequence untouched.
  if (files.size() < 10) return;
  std::shuffle(files.begin(), files.end(), rng_);
  size_t at = 0;
  // Goes round the shuffled list and wraps, so a name may come back after it was moved or deleted;
  // mv and the deletes ignore such errors.
  auto next = [&] { return files[at++ % files.size()]; };
  for (int i = pick(5, 25); i > 0; --i) write(next());  // edits
  for (int i = pick(0, 10); i > 0; --i) {               // renames, some into new folders
    const std::string a = next();
    mv(a, freshName());
  }
  for (int i = pick(0, 3); i > 0; --i) {  // chains of three: c -> d (new), b -> c, a -> b
    const std::string a = next(), b = next(), c = next();
    if (a == b || b == c || a == c) continue;
    // The order frees each target before it is used: c moves to a new name, then b takes c's
    // place, then a takes b's.
    mv(c, freshName());
    mv(b, c);
    mv(a, b);
  }
  for (int i = pick(0, 3); i > 0; --i) {  // swaps
    const std::string a = next(), b = next();
    if (a == b) continue;
    // Swaps a and b through a temporary name in three renames.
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
  // Happens in one round of four, because pick(0, 3) is 0 with probability 1/4.
  if (pick(0, 3) == 0) {                                     // a file becomes a folder holding it
    const std::string a = next();
    if (fs::is_regular_file(root_ + "/" + a)) {
      // The file is moved aside so its path can become a folder, then moved back in as "inner".
      mv(a, "moving.tmp");
      fs::create_directories(root_ + "/" + a);
      mv("moving.tmp", a + "/" + "inner");
    }
  }
}

// Both bounds can be returned.
int Tree2k::pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

std::vector<std::string> Tree2k::list() {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root_).generic_string());
  }
  // Sorting makes the shuffle start from the same order whatever the order of the directory walk,
  // so a seed stays repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Tree2k::freshName() {
  // The folder is drawn once per call, and only the number changes between tries. Results look
  // like "d7/f12", or, one time in ten, "x13" at the top.
  const std::string dir = "d" + std::to_string(pick(0, 40));
  for (;;) {
    std::string k = dir + "/f" + std::to_string(serial_++);
    if (pick(0, 9) == 0) k = "x" + std::to_string(serial_++);  // some at the top
    if (!fs::exists(root_ + "/" + k)) return k;
  }
}

void Tree2k::write(const std::string& key) {
  // With bigPercent 3: kinds 0-69 give up to 2,000 bytes, 70-96 give 2,000-40,000 bytes, and 97-99
  // give bigMin-bigMax bytes.
  const int kind = pick(0, 99);
  const size_t size = kind < 70 ? pick(0, 2000)
                      : kind < 100 - sizes_.bigPercent
                          ? pick(2000, 40000)
                          : static_cast<size_t>(pick(static_cast<int>(sizes_.bigMin),
                                                     static_cast<int>(sizes_.bigMax)));
  std::string data(size, '\0');
  // Each byte comes from its own draw, so the content also depends on the seed.
  for (auto& c : data) c = static_cast<char>(rng_());
  const std::string path = root_ + "/" + key;
  fs::create_directories(fs::path(path).parent_path());
  testutil::WriteFile(path, data);
}

void Tree2k::mv(const std::string& a, const std::string& b) {
  const std::string pb = root_ + "/" + b;
  std::error_code ec;
  // Errors are ignored, so a source that is missing leaves the tree unchanged.
  fs::create_directories(fs::path(pb).parent_path(), ec);
  fs::rename(root_ + "/" + a, pb, ec);
}

}  // namespace zendry::enginetest
