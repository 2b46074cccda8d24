// A real FTP server (pyftpdlib, started from ftpserver.py) on a loopback port
// for the tests, stopped and reaped when the object goes away; and vsftpd as
// an anonymous, read-only server that lists with LIST only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zendry::ftptest {

// The members tests often leave out take "{}", so that a designated initializer
// may leave them out without a missing-initializer warning.
struct ServerOptions {
  std::string root;       // folder served
  std::string user;       // "" for none
  std::string password;
  bool anonymous = false;  // anonymous logins, with write rights
  bool noMlsd = false;     // lists with LIST only
  bool noEpsv = false;     // passive data connections through PASV only
  bool noPassive = false;  // refuses PASV and EPSV: active data connections only
  bool noEprt = false;     // active data connections through PORT only
  std::vector<std::string> refuseList{};  // server paths whose listing fails with 550
  // Raw MLSD lines added to every listing of the server root ("<NUL>" stands
  // for a NUL byte).
  std::vector<std::string> extraRootLines{};
  int64_t dropAfter = -1;   // the server exits once a transfer moved this many bytes
  int64_t stallAfter = -1;  // the server stops answering at that point instead
  // The first download's data connection is closed once it sent this many
  // bytes (the server answers 426 and stays up).
  int64_t cutAfter = -1;
  // The first upload loses its control and data connections once it
  // received this many bytes (what it received stays in the file).
  int64_t loseAfter = -1;
  // An upload fails as on a full disk (426) once it received this many
  // bytes; what it received stays in the file.
  int64_t fullAfter = -1;
  std::string perms{};      // the user's rights in pyftpdlib's letters; "" for all
  // "CMD:WHEN": the first CMD loses its control connection, WHEN "before" it
  // is carried out, "after" (the final reply lost), "mid" (an upload, after
  // its first data) or "421" (refused with 421, then closed).
  std::vector<std::string> drops{};
  int port = 0;             // 0: a free port
};

class FtpServer {
 public:
  explicit FtpServer(ServerOptions opts);
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  // True when the server started and told its port.
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every command received so far, one per element ("PASS ***" for PASS).
  std::vector<std::string> Commands() const;
  void ClearCommands() const;
  // The bytes the data connections of every `verb` transfer ("RETR",
  // "STOR") carried so far, added up.
  int64_t Transferred(const std::string& verb) const;
  // Waits until the server process has ended by itself; false on time-out.
  bool WaitExit(std::chrono::milliseconds timeout);
  // Kills the server (if still running) and reaps it.
  void Stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;  // command log file
  std::string bytesLog_;  // "<verb> <bytes>" per transfer
};

// vsftpd serving `root` anonymously on a free loopback port: read-only, or
// with uploads, folders, renames and deletes allowed.
class Vsftpd {
 public:
  explicit Vsftpd(const std::string& root, const std::string& workDir, bool writable = false);
  ~Vsftpd();
  Vsftpd(const Vsftpd&) = delete;
  Vsftpd& operator=(const Vsftpd&) = delete;
  bool ok() const { return port_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The scripted server (scripted_ftpd.py) playing back `scenarioJson` (see
// the script for its members) on a free loopback port. The scenario's "log"
// member is set to a file beside `workDir`'s scenario.
class ScriptedFtpd {
 public:
  ScriptedFtpd(const std::string& scenarioJson, const std::string& workDir);
  ~ScriptedFtpd();
  ScriptedFtpd(const ScriptedFtpd&) = delete;
  ScriptedFtpd& operator=(const ScriptedFtpd&) = delete;
  bool ok() const { return port_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Every command received so far ("PASS ***" for PASS).
  std::vector<std::string> Commands() const;
  // Plays `scenarioJson` from the next connection on.
  void SetScenario(const std::string& scenarioJson);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
  std::string file_;  // the scenario file
};

// Path of the Debian python3 that has pyftpdlib, and of vsftpd.
std::string Python();
bool HaveVsftpd();

}  // namespace zendry::ftptest
