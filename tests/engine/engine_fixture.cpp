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
#include <sstream>

#include "testutil/testutil.h"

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
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ProgramResult r;
  const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << prog << ": " << rc;
    return r;
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = testutil::ReadFile(outName);
  r.err = testutil::ReadFile(errName);
  return r;
}

std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), dir).generic_string();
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
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

void SetMtime(const std::string& path, long sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string LocalAddress(const std::string& dir, const std::string& mode) {
  std::string enc;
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

}  // namespace zendry::enginetest
