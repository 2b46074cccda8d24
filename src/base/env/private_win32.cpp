// The owner-only question on Windows: the access list of the open file.
// Every allow entry that grants reading (FILE_READ_DATA, GENERIC_READ or
// GENERIC_ALL) must name the owner (or OWNER RIGHTS), the account this
// process runs as, the local system or the administrators; an entry only inherited by children
// does not apply to the file. Deny entries are not weighed: an allow entry
// for another account is refused even where a deny entry would win, which
// errs on the side of refusing.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/env/private.h"
#include "base/env/private_win32.h"
#include "base/env/winapi.h"

namespace zendry::env {
namespace {

using win32::LastError;
using win32::SysError;

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The SID of the account this process runs as, into `buf`.
bool tokenUser(std::string* buf) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  UniqueHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  buf->assign(size, '\0');
  return ::GetTokenInformation(token, TokenUser, buf->data(), size, &size) != 0;
}

// "DOMAIN\name" of `sid` when the system knows it, else its "S-1-..." form.
std::string nameOf(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use)) {
    std::wstring full = domainLen > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    return win32::Narrow(full);
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::unique_ptr<void, LocalFreer> freeText(text);
  return win32::Narrow(text);
}

constexpr const char* kCure = "let only your own account read it first";

// Who besides the owner may read the file open as `h`: "" for no one.
Error exposure(HANDLE h, std::string* exposedBy) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return SysError(rc);
  std::unique_ptr<void, LocalFreer> freeSd(sd);
  *exposedBy = win32::ExposedBy(sd);
  return {};
}

}  // namespace

std::string win32::ExposedBy(const void* securityDescriptor) {
  auto* sd = const_cast<void*>(securityDescriptor);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(sd, &owner, &defaulted)) owner = nullptr;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return std::string("its access list cannot be read; ") + kCure;
  }
  if (!present || dacl == nullptr) {
    return std::string("it has no access list, so everyone may read it; ") + kCure;
  }
  std::string user;
  const bool haveUser = tokenUser(&user);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return std::string("its access list cannot be read; ") + kCure;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((owner != nullptr && ::EqualSid(sid, owner)) ||
        (haveUser && ::EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)) ||
        ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
        ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    return "its access list lets " + nameOf(sid) + " read it; " + kCure;
  }
  return {};
}

Error ReadPrivateFile(const std::string& path, int64_t maxSize, PrivateFile* out) {
  *out = {};
  std::wstring wide;
  if (Error err = win32::ApiPath(path, &wide)) return err;
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error::Sys(EISDIR);
  }
  HANDLE raw = ::CreateFileW(wide.c_str(), GENERIC_READ | READ_CONTROL,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return LastError();
  UniqueHandle h(raw);
  if (::GetFileType(raw) != FILE_TYPE_DISK) return Error::Sys(EINVAL);
  if (Error err = exposure(raw, &out->exposedBy)) return err;
  if (!out->exposedBy.empty()) return {};
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(raw, &size)) return LastError();
  if (size.QuadPart > maxSize) return Error::Sys(EFBIG);
  std::string content(static_cast<size_t>(size.QuadPart), '\0');
  size_t n = 0;
  while (n < content.size()) {
    DWORD got = 0;
    if (!::ReadFile(raw, content.data() + n, static_cast<DWORD>(content.size() - n), &got, nullptr)) {
      return LastError();
    }
    if (got == 0) break;  // shrank since it was measured
    n += got;
  }
  content.resize(n);
  out->content = std::move(content);
  return {};
}

}  // namespace zendry::env
