#include "sync/changelog/v1/v1.h"

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/errors/errors.h"
#include "stg/local/filepath/fileinfo.h"
#include "stg/local/ino/ino.h"
#include "stg/local/uuid/uuid.h"
#include "sync/changelog/changelog.h"
#include "sync/changelog/linereader.h"

namespace zendry::changelog::v1 {
namespace {

constexpr size_t kLineLimit = 2048;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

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

// The identity the local listing gives the file, or a random one.
std::string identityOf(const std::string& path) {
  auto st = filepath::Lstat(path);
  if (!st.err) {
    auto id = ino::FileIno(path, st.info);
    if (!id.err) return id.ino;
  }
  return uuid::Gen(12).text;
}

}  // namespace

LoadResult loadDataFile(const std::string& dataFile) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(dataFile.c_str(), "rb"));
  if (!f) {
    Error err = Error::Errno("open " + dataFile);
    return {{}, errors::Info(err, "loadDataFile failed:", dataFile)->Detail(err)};
  }
  LoadResult r;
  LineReader lines(f.get(), kLineLimit);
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

proto::EntryList ToEntries(std::string_view srcEigen, const Data& data) {
  const std::string dir = std::string(srcEigen) + "/";
  proto::EntryList out;
  out.reserve(data.size());
  for (const auto& [key, it] : data) {
    auto e = std::make_shared<proto::Entry>();
    e->Key = key;
    e->Fsize = it.fsize;
    e->EditTime = it.editTime;
    e->Ino = identityOf(dir + key);
    out.push_back(std::move(e));
  }
  return out;
}

Error saveChangeLog(std::string_view srcEigen, const std::string& clname, const Data& data) {
  auto opened = Open(clname);
  if (opened.err) {
    return errors::Info(opened.err, "Convert: changelog.Open failed")->Detail(opened.err);
  }
  for (const auto& e : ToEntries(srcEigen, data)) opened.logger->Put(e);
  opened.logger->Close();
  return {};
}

Error Convert(std::string_view srcEigen, const std::string& v1name, const std::string& clname,
              bool fdelete) {
  auto loaded = loadDataFile(v1name);
  if (loaded.err) return loaded.err;
  Error err = saveChangeLog(srcEigen, clname, loaded.data);
  if (!err && fdelete) std::remove(v1name.c_str());
  return err;
}

}  // namespace zendry::changelog::v1
