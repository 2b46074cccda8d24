/*
 * Starts test FTP servers as child processes and tears them down. FtpServer runs a Python script
 * with one flag per set ServerOptions member, and ScriptedFtpd runs another script on a scenario
 * file; both learn their port from a "PORT <n>" line the child writes to a pipe that replaces its
 * stdout. Vsftpd instead writes a configuration with a port it picked itself and polls that port
 * until it accepts a connection. Every class keeps the child's pid so that its destructor can kill
 * and reap it, and the command and byte logs the servers write are read back from files.
 */
#include "ftp_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zendry::ftptest {
namespace {

using Clock = std::chrono::steady_clock;

// execv does not search PATH, so argv[0] must be a full path; a child whose exec fails exits with
// 127, and the parent learns of it only through an empty pipe or waitpid.
pid_t spawn(const std::vector<std::string>& argv, int outFd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A failed fork returns -1, which killAndReap treats as no process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (outFd >= 0) ::dup2(outFd, 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Reads "PORT <n>" from `fd` within a few seconds; 0 when it does not come.
int readPort(int fd) {
  // Accumulates reads until the first newline, for at most 20 seconds; a closed pipe or a first
  // line that does not start with PORT gives 0, which makes ok() false.
  std::string got;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits 200 ms at a time so the deadline is rechecked even when the child writes nothing.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (size_t nl = got.find('\n'); nl != std::string::npos) {
      int port = 0;
      if (std::sscanf(got.c_str(), "PORT %d", &port) == 1) return port;
      break;
    }
  }
  return 0;
}

void killAndReap(pid_t* pid) {
  // SIGKILL followed by a blocking waitpid, so no zombie is left; setting the pid to -1 makes a
  // second call, such as a destructor after Stop, do nothing.
  if (*pid <= 0) return;
  ::kill(*pid, SIGKILL);
  int status;
  ::waitpid(*pid, &status, 0);
  *pid = -1;
}

// The kernel-chosen port is free only until someone else binds it after the close, which is why
// Vsftpd retries.
int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(s);
  return port;
}

bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(s);
  return ok;
}

}  // namespace

std::string Python() { return ZENDRY_PYTHON3; }

bool HaveVsftpd() { return ::access("/usr/sbin/vsftpd", X_OK) == 0; }

FtpServer::FtpServer(ServerOptions o) {
  // The logs sit beside the served folder rather than inside it, so they never appear in its
  // listings.
  log_ = o.root + ".commands.log";
  bytesLog_ = o.root + ".bytes.log";
  // Removes a bytes log left by an earlier server on the same root, so Transferred counts only
  // this server's transfers.
  std::remove(bytesLog_.c_str());
  std::vector<std::string> argv = {Python(), ZENDRY_FTPSERVER_PY, "--root", o.root, "--port", std::to_string(o.port),
                                   "--log", log_, "--bytes-log", bytesLog_};
  if (!o.user.empty()) {
    argv.insert(argv.end(), {"--user", o.user, "--password", o.password});
  }
  if (o.anonymous) argv.push_back("--anonymous");
  if (o.noMlsd) argv.push_back("--no-mlsd");
  if (o.noEpsv) argv.push_back("--no-epsv");
  if (o.noPassive) argv.push_back("--no-passive");
  if (o.noEprt) argv.push_back("--no-eprt");
  for (const std::string& p : o.refuseList) argv.insert(argv.end(), {"--refuse-list", p});
  for (const std::string& l : o.extraRootLines) argv.insert(argv.end(), {"--extra-root-line", l});
  if (o.dropAfter >= 0) argv.insert(argv.end(), {"--drop-after", std::to_string(o.dropAfter)});
  if (o.fullAfter >= 0) argv.insert(argv.end(), {"--full-after", std::to_string(o.fullAfter)});
  if (o.loseAfter >= 0) argv.insert(argv.end(), {"--lose-after", std::to_string(o.loseAfter)});
  if (o.cutAfter >= 0) argv.insert(argv.end(), {"--cut-after", std::to_string(o.cutAfter)});
  if (o.stallAfter >= 0) argv.insert(argv.end(), {"--stall-after", std::to_string(o.stallAfter)});
  if (!o.perms.empty()) argv.insert(argv.end(), {"--perms", o.perms});
  for (const std::string& d : o.drops) argv.insert(argv.end(), {"--drop", d});
  int fds[2];
  // On failure pid_ and port_ keep -1 and 0, so ok() is false. Close-on-exec keeps the pipe's
  // other ends out of the child, which holds only its stdout copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = spawn(argv, fds[1]);
  ::close(fds[1]);
  // The parent closed its write end first, so the read sees end of file if the child dies without
  // writing.
  port_ = readPort(fds[0]);
  ::close(fds[0]);
}

FtpServer::~FtpServer() {
  Stop();
  std::remove(log_.c_str());
  std::remove(bytesLog_.c_str());
}

int64_t FtpServer::Transferred(const std::string& verb) const {
  int64_t sum = 0;
  std::ifstream in(bytesLog_);
  std::string v;
  int64_t n = 0;
  // Reads whitespace-separated verb and count pairs, stopping at the first pair that does not
  // parse.
  while (in >> v >> n) {
    if (v == verb) sum += n;
  }
  return sum;
}

std::vector<std::string> FtpServer::Commands() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Opening a temporary stream with trunc empties the log and closes it at once.
void FtpServer::ClearCommands() const { std::ofstream(log_, std::ios::trunc); }

bool FtpServer::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Polls waitpid without blocking every 20 ms; reaping here sets pid_ to -1, so a later Stop does
  // nothing, and a process already reaped counts as exited.
  while (pid_ > 0 && Clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid_ <= 0;
}

void FtpServer::Stop() { killAndReap(&pid_); }

Vsftpd::Vsftpd(const std::string& root, const std::string& workDir, bool writable) {
  const std::string empty = workDir + "/vsftpd-empty";
  ::mkdir(empty.c_str(), 0755);
  // vsftpd takes a fixed port: ask the system for a free one and retry if
  // someone else takes it first.
  for (int attempt = 0; attempt < 5 && port_ == 0; attempt++) {
    const int port = freePort();
    const std::string conf = workDir + "/vsftpd.conf";
    std::ofstream(conf) << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port
                        << "\nrun_as_launching_user=YES\nanonymous_enable=YES\nanon_root=" << root
                        << "\nno_anon_password=YES\nlocal_enable=NO\n"
                        << (writable ? "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                                       "anon_other_write_enable=YES\nanon_umask=022\n"
                                     : "write_enable=NO\n")
                        << "pasv_enable=YES\npasv_address=127.0.0.1\nseccomp_sandbox=NO\n"
                           "background=NO\nuse_localtime=NO\nxferlog_enable=NO\n"
                           "force_dot_files=YES\nsecure_chroot_dir="
                        << empty << "\n";
    // No output pipe: readiness is judged only by the port accepting a connection.
    pid_ = spawn({"/usr/sbin/vsftpd", conf}, -1);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      int status;
      // An early exit of vsftpd is reaped here and ends this attempt.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (accepts(port)) {
        port_ = port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A failed attempt kills its process before the next try.
    if (port_ == 0) killAndReap(&pid_);
  }
}

Vsftpd::~Vsftpd() { killAndReap(&pid_); }

ScriptedFtpd::ScriptedFtpd(const std::string& scenarioJson, const std::string& workDir) {
  log_ = workDir + "/scripted.commands.log";
  file_ = workDir + "/scenario.json";
  SetScenario(scenarioJson);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = spawn({Python(), ZENDRY_SCRIPTED_FTPD_PY, file_}, fds[1]);
  ::close(fds[1]);
  port_ = readPort(fds[0]);
  ::close(fds[0]);
}

ScriptedFtpd::~ScriptedFtpd() { killAndReap(&pid_); }

void ScriptedFtpd::SetScenario(const std::string& scenarioJson) {
  // The log member goes first so that the scenario's own members follow it.
  std::string json = scenarioJson;
  const size_t brace = json.find('{');
  if (brace == std::string::npos) return;
  // True when only whitespace separates the braces. For "{}" the first non-blank after the brace
  // is the "}" at 1, so the log member is inserted alone; for "{"a": 1}" it is followed by ", ".
  const bool empty = json.find_first_not_of(" \t\n", brace + 1) == json.find('}', brace);
  json.insert(brace + 1, "\"log\": \"" + log_ + "\"" + (empty ? "" : ", "));
  // Written between connections only, so never read half-written.
  std::ofstream(file_, std::ios::trunc) << json;
}

std::vector<std::string> ScriptedFtpd::Commands() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace zendry::ftptest
