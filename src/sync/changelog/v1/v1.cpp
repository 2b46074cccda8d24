#include "sync/changelog/v1/v1.h"

#include <cerrno>
#include <charconv>
#include <random>

#include "base/base64/base64.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "sync/changelog/changelog.h"
#include "sync/changelog/linereader.h"

namespace zendry::changelog::v1 {
namespace {

constexpr size_t kDataLineLimit = 2048;

// A decimal 64-bit number with an optional "-"; the error names the text.
Error ParseInt(std::string_view s, int64_t* out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (s.empty() || r.ptr != s.data() + s.size() || r.ec == std::errc::invalid_argument) {
    return Error::Sys(EINVAL, "parse number \"" + std::string(s) + "\"");
  }
  if (r.ec == std::errc::result_out_of_range) {
    return Error::Sys(ERANGE, "parse number \"" + std::string(s) + "\"");
  }
  return {};
}

Error parseLine(std::string_view line, Data* data) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) {
    return errors::Info(Error::Sys(EINVAL), "loadDataFile failed: no editTime or fsize");
  }
  item it;
  if (Error err = ParseInt(line.substr(0, sp1), &it.editTime)) {
    return errors::Info(err, "loadDataFile failed: invalid editTime")->Detail(err);
  }
  const std::string_view rest = line.substr(sp1 + 1);
  const size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) {
    return errors::Info(Error::Sys(EINVAL), "loadDataFile failed: no editTime or fsize");
  }
  if (Error err = ParseInt(rest.substr(0, sp2), &it.fsize)) {
    return errors::Info(err, "loadDataFile failed: invalid fsize")->Detail(err);
  }
  (*data)[std::string(rest.substr(sp2 + 1))] = it;
  return {};
}

// 12 random bytes in the 16-character form of a file identity: it equals
// no identity a listing gives, so the next run treats the file as unknown.
std::string randomIdentity() {
  thread_local std::random_device rd;
  std::string raw(12, '\0');
  for (size_t i = 0; i < raw.size(); i += 4) {
    const unsigned v = rd();
    for (size_t j = 0; j < 4; ++j) raw[i + j] = static_cast<char>((v >> (8 * j)) & 0xff);
  }
  return base64::UrlEncode(raw);
}

}  // namespace

LoadResult loadDataFile(env::Env& env, const std::string& dataFile) {
  std::unique_ptr<env::ReadableFile> f;
  if (Error err = env.NewReadableFile(dataFile, &f)) {
    if (err.Code() != 0) err = Error::Sys(err.Code(), "open " + dataFile);
    return {{}, errors::Info(err, "loadDataFile failed:", dataFile)->Detail(err)};
  }
  LoadResult r;
  LineReader lines(*f, kDataLineLimit);
  for (;;) {
    std::string_view line;
    switch (lines.Next(&line)) {
      case LineReader::Status::kLine:
        break;
      case LineReader::Status::kEnd:
        return r;
      case LineReader::Status::kTooLong:
        return {{}, errors::Info(ErrReadLine, "loadDataFile failed:", dataFile, true)->Detail(Error())};
      case LineReader::Status::kReadError: {
        Error err = lines.err();
        return {{}, errors::Info(err, "loadDataFile failed:", dataFile, false)->Detail(err)};
      }
    }
    if (line.starts_with("#domains ")) continue;
    if (Error err = parseLine(line, &r.data)) return {{}, err};
  }
}

proto::EntryList ToEntries(const Data& data, const IdentityFn& identityOf) {
  proto::EntryList out;
  out.reserve(data.size());
  for (const auto& [key, it] : data) {
    auto e = std::make_shared<proto::Entry>();
    e->Key = key;
    e->Fsize = it.fsize;
    e->EditTime = it.editTime;
    if (identityOf) e->Ino = identityOf(key);
    if (e->Ino.empty()) e->Ino = randomIdentity();
    out.push_back(std::move(e));
  }
  return out;
}

Error saveChangeLog(env::Env& env, const std::string& clname, const Data& data,
                    const IdentityFn& identityOf) {
  auto opened = Open(clname, &env);
  if (opened.err) {
    return errors::Info(opened.err, "Convert: changelog.Open failed")->Detail(opened.err);
  }
  for (const auto& e : ToEntries(data, identityOf)) {
    if (Error err = opened.logger->Put(e)) {
      // A key no file can have (empty, or too long for a record) is left
      // out: the next pass treats it as unknown, which is safe, where
      // failing would stop every conversion of this file for ever.
      const auto* info = err.As<errors::ErrorInfo>();
      if (info != nullptr && info->Err == ErrUnrecordable) {
        errors::Info(err, "Convert: left out", log::Quote(e->Key))->Detail(err)->Warn();
        continue;
      }
      return errors::Info(err, "Convert: changelog.Put failed")->Detail(err);
    }
  }
  // The old state is trusted as it was: its records are confirmed, or the
  // next pass would upload every file again.
  if (Error err = opened.logger->Sync()) {
    return errors::Info(err, "Convert: changelog.Sync failed")->Detail(err);
  }
  (void)opened.logger->Close();
  return {};
}

Error Convert(const std::string& v1name, const std::string& clname, bool fdelete,
              const IdentityFn& identityOf, env::Env* env) {
  auto loaded = loadDataFile(*env, v1name);
  if (loaded.err) return loaded.err;
  Error err = saveChangeLog(*env, clname, loaded.data, identityOf);
  if (!err && fdelete) (void)env->RemoveFile(v1name);
  return err;
}

}  // namespace zendry::changelog::v1
