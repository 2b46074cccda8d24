// File information as the folder walk sees it, and the platform calls that
// read it. An item's information is either its own (a symbolic link reported
// as a link) or, where a caller asks to follow links, its target's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors/error.h"

namespace zendry::filepath {

enum class FileType {
  Regular,
  Directory,
  Symlink,
  Other,  // FIFO, socket, device: never listed as a file
};

struct FileInfo {
  std::string Name;  // the last path element
  FileType Type = FileType::Other;
  int64_t Size = 0;       // bytes (a link's own size is the length of its target text)
  int64_t ModTimeNs = 0;  // last modification, nanoseconds since 1970-01-01 UTC
  // The file's identity on its device, read together with the rest: no file
  // is opened to read it. HasId is false where the platform gave none.
  uint64_t Ino = 0;
  uint64_t Dev = 0;
  bool HasId = false;
  // The item is a symbolic link whose target's information this is.
  bool ViaLink = false;

  bool IsDir() const { return Type == FileType::Directory; }
  bool IsSymlink() const { return Type == FileType::Symlink; }
  bool IsRegular() const { return Type == FileType::Regular; }
};

struct StatResult {
  FileInfo info;
  Error err;
};

// The information of `path` itself (a link as a link). Errors carry the path
// in their text and keep the system code ("lstat /a/b: No such file...").
StatResult Lstat(const std::string& path);
// The information of what `path` names, following links.
StatResult Stat(const std::string& path);

struct DirItemsResult {
  std::vector<FileInfo> items;  // each item's own information, in no set order
  Error err;
};
// The items of folder `path` ("." and ".." left out) with their own
// information. An item that disappears between reading the folder and
// reading its information is left out; any other error fails the call.
DirItemsResult ReadDirItems(const std::string& path);

// `dir` + "/" + `name`, without doubling a "/" that ends `dir`.
std::string Join(const std::string& dir, const std::string& name);

}  // namespace zendry::filepath
