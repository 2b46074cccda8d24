// vornad: a local server of the cloud storage protocol, for tests, demos and
// offline trials of Zendry. See Usage() for the command line.

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env/env.h"
#include "vornad/auth.h"
#include "vornad/server.h"
#include "vornad/stop.h"
#include "vornad/store.h"
#include "vornad/util.h"

namespace zendry::vornad {
namespace {

// Printed whole by --help or -h; the option parsing below keeps to what this text describes,
// including each option's range and default.
constexpr char kUsage[] = R"(vornad - local server of the Zendry cloud storage protocol

usage:
  vornad [serve] --data DIR (--keys-file FILE | --access-key AK --secret-key SK) [options]
  vornad ls --data DIR [BUCKET]
  vornad cat --data DIR BUCKET KEY
  vornad --help

serve: answers the upload host ("/" form uploads, "/mkblk/", "/bput/",
"/mkfile/") and the resource-management host ("/stat/", "/delete/", "/move/",
"/copy/", "/batch") on one port; point both hosts of the client at it.
Once listening it prints "listening on ADDR:PORT" as its first line on stdout.
Objects are kept under DIR (created if missing). Keys file lines are
"ACCESS_KEY SECRET_KEY" ("#" starts a comment); prefer it to --secret-key,
which other users can see in the process list.

  --listen ADDR      address to listen on (default 127.0.0.1)
  --port N           port to listen on; 0 (the default) picks a free port
  --port-file FILE   also write the port to FILE (replaced atomically)
  --up-host URL      base URL returned as "host" by /mkblk/ and /bput/
                     (default: "http://" or "https://" and the request's
                     Host header)
  --tls-cert FILE    serve HTTPS with this PEM certificate (chain) ...
  --tls-key FILE     ... and this PEM private key
  --block-ttl SECS   drop blocks of resumable uploads that were not used
                     for SECS seconds (default 86400, a day): a later
                     request with their ctx gets 701. Blocks are kept
                     under DIR and outlive a restart of the server.
  --quiet            no request log on stderr

The request log has one line per request, ending in "busy=B conn=N": B
requests were being handled when it ended (itself included), and N is the
number of the connection it came on, counted from 1 in the order
connections were accepted.

Upload tokens: a scope "bucket:key" may replace the object unless the policy
sets "exclusive"; a scope of a bucket alone only adds new objects (614 when
the key exists). "fsizeLimit" is enforced (413), "endUser" is kept as the
object's "customer".

Fault injection (requests and block puts are counted from 1; LIST is N or
N,M,...):
  --fail-every N     answer every Nth request with --fail-code, doing nothing
  --fail LIST        answer these requests with --fail-code, doing nothing
  --fail-code CODE   status for --fail-every and --fail (default 503)
  --retry-after SECS send "Retry-After: SECS" with those replies
  --reset LIST       reset the connection of these requests without a
                     reply, doing nothing (not on Windows)
  --bput-701 LIST    answer these block puts with 701, storing nothing
  --bad-crc LIST     store these block puts but report a wrong crc32
  --drop LIST        carry out these requests, then send half of the reply
                     body and close the connection
  --delay MS         wait MS milliseconds before every reply

ls prints one line per object: BUCKET, KEY, FSIZE, HASH, MIMETYPE and
PUTTIME separated by tabs (backslashes and control bytes in names written as
\\ and \xNN). cat writes an object's content to stdout.
)";

// Reports a command-line mistake on stderr and gives exit status 2, which sets it apart from
// runtime failures that return 1.
int Usage(const std::string& why) {
  std::fprintf(stderr, "vornad: %s\nrun \"vornad --help\" for the usage\n", why.c_str());
  return 2;
}

// Makes a name printable on one tab-separated line: a backslash doubles and control bytes and DEL
// become \xNN, so a tab in a key prints as \x09. Bytes from 0x80 up pass unchanged.
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch < 0x20 || ch == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out;
}

// Lists stored objects one per line without starting the server; any arguments left over after the
// options are taken as the optional BUCKET.
int Ls(const std::string& data, const std::vector<std::string>& args) {
  if (args.size() > 1) return Usage("ls takes at most one BUCKET");
  std::unique_ptr<Store> store;
  // Opened with false where serve passes true; a failure to open is reported as a usage error,
  // exit 2.
  if (Error err = Store::Open(data, false, &store)) return Usage(err.Text());
  std::vector<ObjectInfo> objects;
  std::optional<std::string> bucket;
  if (!args.empty()) bucket = args[0];
  // `bucket` stays unset when no BUCKET was given.
  if (Error err = store->List(bucket, &objects)) {
    std::fprintf(stderr, "vornad ls: %s\n", err.Text().c_str());
    return 1;
  }
  for (const ObjectInfo& o : objects) {
    // Hash is printed as is; only bucket, key and MIME type pass through Escape.
    std::printf("%s\t%s\t%lld\t%s\t%s\t%lld\n", Escape(o.bucket).c_str(), Escape(o.key).c_str(),
                static_cast<long long>(o.fsize), o.hash.c_str(), Escape(o.mime_type).c_str(),
                static_cast<long long>(o.put_time));
  }
  // A failed flush, such as a closed pipe, turns into exit 1 even after every line was formatted.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Writes one object's bytes to stdout: Stat finds the object's record, and BlobPath of that record
// names the file that is read.
int Cat(const std::string& data, const std::vector<std::string>& args) {
  if (args.size() != 2) return Usage("cat takes BUCKET and KEY");
  std::unique_ptr<Store> store;
  if (Error err = Store::Open(data, false, &store)) return Usage(err.Text());
  ObjectInfo info;
  // A missing object gets its own short message; other store errors print their text.
  if (Error err = store->Stat(args[0], args[1], &info)) {
    std::fprintf(stderr, "vornad cat: %s\n",
                 err == ErrNoSuchObject ? "no such object" : err.Text().c_str());
    return 1;
  }
  std::unique_ptr<env::ReadableFile> blob;
  if (store->env()->NewReadableFile(store->BlobPath(info), &blob)) {
    std::fprintf(stderr, "vornad cat: cannot open the object's content\n");
    return 1;
  }
  // Reads in 64 KiB pieces through a buffer on the stack.
  char buf[1 << 16];
  int rc = 0;
  while (true) {
    const io::ReadResult r = blob->Read(buf, sizeof buf);
    // Bytes returned with an EOF or an error are written before the error is looked at, so no data
    // from the last read is lost.
    if (r.n > 0 && std::fwrite(buf, 1, r.n, stdout) != r.n) {
      rc = 1;
      break;
    }
    if (r.err == io::ErrEOF) break;
    if (r.err) {
      std::fprintf(stderr, "vornad cat: cannot read the object's content\n");
      rc = 1;
      break;
    }
  }
  (void)blob->Close();  // read-only: nothing can be lost at close
  // stdout is checked once more here, because a write may fail only when the buffer is flushed.
  if (std::fflush(stdout) != 0) rc = 1;
  return rc;
}

// Runs the server until it is stopped: open the store, bind, write the port file, print the
// listening line, then block in Run.
int Serve(const std::string& data, Keyring& keys, ServerOptions options,
          const std::string& port_file) {
  // At least one key pair is needed, from --keys-file, from --access-key with --secret-key, or
  // from both.
  if (keys.Empty()) return Usage("no account keys: give --keys-file or --access-key and --secret-key");
  std::unique_ptr<Store> store;
  // Opens with true, unlike ls and cat.
  if (Error err = Store::Open(data, true, &store)) {
    std::fprintf(stderr, "vornad: %s\n", err.Text().c_str());
    return 1;
  }
  PrepareStop();

  // Copied out first, because `options` is moved into the Server on the next line.
  const std::string listen = options.listen;
  Server server(keys, *store, std::move(options));
  int port = 0;
  if (Error err = server.Bind(&port)) {
    std::fprintf(stderr, "vornad: %s\n", err.Text().c_str());
    return 1;
  }
  // The port file is written before the "listening" line, so a caller that waits for that line can
  // already read the file.
  if (!port_file.empty() &&
      env::SaveFile(*store->env(), port_file, std::to_string(port) + "\n", 0644)) {
    std::fprintf(stderr, "vornad: cannot write %s\n", port_file.c_str());
    return 1;
  }
  // Shows the address as given and the bound port, so --port 0 prints the port that was actually
  // picked.
  std::printf("listening on %s:%d\n", listen.c_str(), port);
  std::fflush(stdout);
  // Registered only once the server is bound; the lambda holds `server` by reference, which stays
  // alive until Run returns below.
  OnStop([&server] { server.Stop(); });
  if (Error err = server.Run()) {
    std::fprintf(stderr, "vornad: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}

// Reads a decimal number no greater than `max`.
bool ParseInt(const std::string& s, uint64_t max, uint64_t* out) { return ParseDecimal(s, max, out); }

// Returns the process exit status: 0 on success or --help, 1 on runtime failure, 2 on a usage
// error.
int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command = "serve";
  // Only the first argument can name the command; without one the command is serve, so "vornad
  // --data D ..." serves.
  if (!args.empty() && (args[0] == "serve" || args[0] == "ls" || args[0] == "cat")) {
    command = args[0];
    args.erase(args.begin());
  }
  std::string data, port_file, access_key, secret_key;
  Keyring keys;
  ServerOptions options;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Handled where it appears, so an error in an option earlier on the line is reported instead
    // of the help.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // The one option that takes no value.
    if (a == "--quiet") {
      options.quiet = true;
      continue;
    }
    // Anything not starting with "--", including a lone "-", counts as a positional argument for
    // ls, cat or the serve check below.
    if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
      rest.push_back(a);
      continue;
    }
    // The next argument is always taken as the value, even when it starts with "--".
    if (i + 1 >= args.size()) return Usage(a + " needs a value");
    const std::string& v = args[++i];
    uint64_t n = 0;
    if (a == "--data") {
      data = v;
    } else if (a == "--keys-file") {
      // LoadFile reports failure as non-empty text, which becomes the usage message.
      if (std::string err = keys.LoadFile(v); !err.empty()) return Usage(err);
    } else if (a == "--access-key") {
      access_key = v;
    } else if (a == "--secret-key") {
      secret_key = v;
    } else if (a == "--listen") {
      options.listen = v;
    } else if (a == "--port") {
      // Port 0 passes this check and later means any free port.
      if (!ParseInt(v, 65535, &n)) return Usage("bad --port " + v);
      options.port = static_cast<int>(n);
    } else if (a == "--port-file") {
      port_file = v;
    } else if (a == "--tls-cert") {
      options.tls_cert = v;
    } else if (a == "--tls-key") {
      options.tls_key = v;
    } else if (a == "--up-host") {
      options.up_host = v;
    } else if (a == "--fail-every") {
      // From 1 to UINT32_MAX; 1 fails every request.
      if (!ParseInt(v, UINT32_MAX, &n) || n == 0) return Usage("bad --fail-every " + v);
      options.faults.fail_every = n;
    } else if (a == "--fail") {
      if (!Faults::ParseList(v, &options.faults.fail)) return Usage("bad --fail " + v);
    } else if (a == "--reset") {
      if (!Faults::ParseList(v, &options.faults.reset)) return Usage("bad --reset " + v);
    } else if (a == "--retry-after") {
      // From 0 to 86400; the default of -1 in Faults sends no Retry-After header.
      if (!ParseInt(v, 86400, &n)) return Usage("bad --retry-after " + v);
      options.faults.retry_after = static_cast<int>(n);
    } else if (a == "--fail-code") {
      // A three-digit status, 100 to 999.
      if (!ParseInt(v, 999, &n) || n < 100) return Usage("bad --fail-code " + v);
      options.faults.fail_code = static_cast<int>(n);
    } else if (a == "--bput-701") {
      if (!Faults::ParseList(v, &options.faults.bput_701)) return Usage("bad --bput-701 " + v);
    } else if (a == "--bad-crc") {
      if (!Faults::ParseList(v, &options.faults.bad_crc)) return Usage("bad --bad-crc " + v);
    } else if (a == "--drop") {
      if (!Faults::ParseList(v, &options.faults.drop)) return Usage("bad --drop " + v);
    } else if (a == "--block-ttl") {
      // Zero is refused; the value is stored in seconds.
      if (!ParseInt(v, UINT32_MAX, &n) || n == 0) return Usage("bad --block-ttl " + v);
      options.block_lifetime = static_cast<int64_t>(n);
    } else if (a == "--delay") {
      // At most 600000 ms, ten minutes.
      if (!ParseInt(v, 600000, &n)) return Usage("bad --delay " + v);
      options.faults.delay_ms = static_cast<int>(n);
    } else {
      return Usage("unknown option " + a);
    }
  }
  // Needed by every command, so it is checked before dispatching to ls or cat.
  if (data.empty()) return Usage("--data DIR is required");
  // ls and cat ignore the key, listen and fault options they were given.
  if (command == "ls") return Ls(data, rest);
  if (command == "cat") return Cat(data, rest);
  // serve takes no positional arguments.
  if (!rest.empty()) return Usage("unexpected argument " + rest[0]);
  // Both or neither: an empty access key with a secret key, or the reverse, is refused.
  if (access_key.empty() != secret_key.empty()) {
    return Usage("--access-key and --secret-key go together");
  }
  // The command-line pair is added after any loaded from --keys-file.
  if (!access_key.empty()) keys.Add(access_key, secret_key);
  return Serve(data, keys, std::move(options), port_file);
}

}  // namespace
}  // namespace zendry::vornad

// Hands the arguments to Main and returns its status as the exit code.
int main(int argc, char** argv) { return zendry::vornad::Main(argc, argv); }
