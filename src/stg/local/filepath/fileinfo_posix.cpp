/*
 * Reads file information with the POSIX stat calls and turns it into FileInfo. Lstat and Stat
 * differ only in whether links are followed. ReadDirItems lists a folder with readdir and
 * describes each entry through fstatat, relative to the open folder and without following links.
 * Each error is built from errno right after the call that failed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "stg/local/filepath/fileinfo.h"

namespace zendry::filepath {
namespace {

FileInfo fromStat(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.Name = std::move(name);
  if (S_ISREG(st.st_mode)) {
    fi.Type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    fi.Type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    fi.Type = FileType::Symlink;
  } else {
    fi.Type = FileType::Other;
  }
  fi.Size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds combine into one count: 2 s and 500 ns give 2000000500.
  fi.ModTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fi.Ino = static_cast<uint64_t>(st.st_ino);
  fi.Dev = static_cast<uint64_t>(st.st_dev);
  fi.HasId = true;
  return fi;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  // A final slash is dropped and the name before it taken: "/a/b/" gives "b", while "/" stays "/".
  if (slash + 1 == path.size()) return path == "/" ? path : baseName(path.substr(0, slash));
  return path.substr(slash + 1);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

StatResult Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {{}, Error::Errno("lstat " + path)};
  return {fromStat(baseName(path), st), {}};
}

StatResult Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {{}, Error::Errno("stat " + path)};
  return {fromStat(baseName(path), st), {}};
}

DirItemsResult ReadDirItems(const std::string& path) {
  // opendir opens the folder close-on-exec.
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return {{}, Error::Errno("open " + path)};
  DirItemsResult res;
  for (;;) {
    // readdir gives null both at the end and on failure; only errno, cleared before the call,
    // tells them apart.
    errno = 0;
    const struct dirent* de = ::readdir(dir.get());
    if (de == nullptr) {
      if (errno != 0) return {{}, Error::Errno("readdir " + path)};
      break;
    }
    const char* name = de->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    // Relative to the open folder: the path is not looked up again.
    if (::fstatat(::dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we were reading
      return {{}, Error::Errno("lstat " + Join(path, name))};
    }
    // The item's name is the folder entry's own, not a path.
    res.items.push_back(fromStat(name, st));
  }
  return res;
}

}  // namespace zendry::filepath
