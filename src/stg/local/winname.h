// The names a Windows folder can hold. Keys arrive from sources that hold
// nearly any byte string (an FTP server, a Linux folder); a Windows file
// system refuses some of them outright, treats others as devices, or
// quietly drops a trailing dot or space so that two keys land on one file.
// A destination folder on Windows leaves such names out instead of failing
// on them (or writing the wrong file) in every pass.
//
// Pure functions of the text; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zendry::local {

// Why a Windows folder cannot hold a file or folder named `element` (one
// path element, no "/"), or "" when it can. Refused: the characters
// < > : " | ? * and backslash; control bytes 1 to 31; a trailing dot or
// space; the device names CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to
// LPT9 (also with the superscript digits 1 to 3), in any case and with any
// extension ("nul.txt", "Com1.tar.gz"); bytes that are not UTF-8; more than
// 255 UTF-16 units. The empty element, "." and ".." are the caller's to
// refuse (no storage key holds them).
std::string WindowsRefuses(std::string_view element);

// True when Windows takes `a` and `b` for the same name: equal once letters
// are folded to one case. Folds ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic letters; other characters compare as they are. Bytes that are
// not UTF-8 compare as they are.
bool SameIgnoringCase(std::string_view a, std::string_view b);

}  // namespace zendry::local
