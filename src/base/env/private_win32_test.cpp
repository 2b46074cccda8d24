// Owner-only by access list: each file gets a protected list made from an
// SDDL text, then ReadPrivateFile says who else it lets read.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/env/private.h"
#include "base/env/private_win32.h"
#include "base/env/winapi.h"
#include "testutil/testutil.h"

namespace zendry::env {
namespace {

// The "S-1-5-..." text of the account running the test.
std::wstring userSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf.data(), size, &size));
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text));
  std::wstring out = text ? text : L"";
  ::LocalFree(text);
  return out;
}

// Gives `path` the access list `dacl` (SDDL, e.g. "D:P(A;;FA;;;SY)").
void setDacl(const std::string& path, const std::wstring& dacl) {
  std::wstring wide;
  ASSERT_FALSE(win32::ApiPath(path, &wide));
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(dacl.c_str(), SDDL_REVISION_1,
                                                                    &sd, nullptr))
      << ::GetLastError();
  const BOOL ok = ::SetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, sd);
  const DWORD err = ::GetLastError();
  ::LocalFree(sd);
  ASSERT_TRUE(ok) << err;
}

TEST(ReadPrivateFileWin, OnlyTheOwnerSystemAndAdministratorsMayRead) {
  const std::wstring me = L"(A;;FA;;;" + userSid() + L")";
  struct Case {
    const char* name;
    std::wstring dacl;
    const char* exposedBy;  // a substring, or null: read
  };
  const Case cases[] = {
      {"the user alone", L"D:P" + me, nullptr},
      {"the user, system and administrators", L"D:P" + me + L"(A;;FA;;;SY)(A;;FA;;;BA)", nullptr},
      {"everyone may write but not read", L"D:P" + me + L"(A;;FW;;;WD)", nullptr},
      {"everyone may read", L"D:P" + me + L"(A;;FR;;;WD)", "lets Everyone read it"},
      {"everyone has all rights", L"D:P" + me + L"(A;;GA;;;WD)", "lets Everyone read it"},
  };
  testutil::TempDir dir;
  const std::string path = dir.Sub("keys");
  testutil::WriteFile(path, "secret_key=S\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDacl(path, c.dacl);
    PrivateFile f;
    ASSERT_FALSE(ReadPrivateFile(path, 100, &f));
    if (c.exposedBy == nullptr) {
      EXPECT_EQ(f.exposedBy, "");
      EXPECT_EQ(f.content, "secret_key=S\r\n");
    } else {
      EXPECT_NE(f.exposedBy.find(c.exposedBy), std::string::npos) << f.exposedBy;
      EXPECT_EQ(f.content, "");
    }
  }
  setDacl(path, L"D:P" + me);
  PrivateFile f;
  EXPECT_EQ(ReadPrivateFile(path, 10, &f).Code(), EFBIG);
}

// A missing list lets everyone in; an empty one lets no one. Wine cannot
// keep a missing list on a file, so these are asked of the descriptor.
TEST(ReadPrivateFileWin, NoAccessListMeansEveryone) {
  const std::wstring owner = L"O:" + userSid();
  struct Case {
    std::wstring sddl;
    bool exposed;
  };
  const Case cases[] = {
      {owner, true},
      {owner + L"D:P", false},
      {owner + L"D:P(A;;FR;;;OW)", false},
      {owner + L"D:P(A;;FR;;;BU)", true},
      {owner + L"D:P(A;OICIIO;FR;;;BU)", false},  // only inherited by children
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(win32::Narrow(c.sddl));
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1,
                                                                      &sd, nullptr));
    const std::string exposedBy = win32::ExposedBy(sd);
    ::LocalFree(sd);
    EXPECT_EQ(!exposedBy.empty(), c.exposed) << exposedBy;
  }
  // A list that is present but null (what "D:NO_ACCESS_CONTROL" means).
  SECURITY_DESCRIPTOR nullList;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&nullList, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&nullList, TRUE, nullptr, FALSE));
  EXPECT_NE(win32::ExposedBy(&nullList).find("no access list"), std::string::npos);
}

}  // namespace
}  // namespace zendry::env
