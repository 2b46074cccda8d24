#include "stg/local/names.h"

namespace zendry::local {

// NTFS, FAT and network shares refuse the Windows-reserved names and fold
// case in every lookup. A folder marked case-sensitive (a Windows 10
// option for Linux tools) is rare enough to be treated like the rest: its
// twins are then left out rather than written.
NameRules PlatformNameRules() {
  NameRules r;
  r.windowsNames = true;
  r.caseInsensitive = true;
  r.lookupFoldsCase = true;
  return r;
}

}  // namespace zendry::local
