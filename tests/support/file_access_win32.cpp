#include "common/win32.hpp"
// After win32.hpp, which includes the Windows headers in their order.
#include <aclapi.h>

#include <cstdio>

#include "common/os.hpp"
#include "tests/support/file_access.hpp"

namespace tsly::test {

namespace {

// The access list of `path`; `owner` keeps the descriptor it lives in. Null when there is
// none (a null list grants everyone everything) or it cannot be read; `error` says which.
PACL access_list(const std::filesystem::path& path, PSECURITY_DESCRIPTOR& owner, DWORD& error) {
  PACL dacl = nullptr;
  error = GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &dacl, nullptr, &owner);
  return error == ERROR_SUCCESS ? dacl : nullptr;
}

// The rights the list's allowing entries give `sid` by name (group memberships aside).
ACCESS_MASK granted_to(PACL dacl, PSID sid) {
  ACCESS_MASK granted = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), sid)) granted |= allowed->Mask;
  }
  return granted;
}

}  // namespace

FileAccessCheck access_beyond_owner(const std::filesystem::path& file) {
  const std::filesystem::path profile = home_dir();
  PSECURITY_DESCRIPTOR file_descriptor = nullptr, profile_descriptor = nullptr;
  DWORD file_error = 0, profile_error = 0;
  PACL file_acl = access_list(file, file_descriptor, file_error);
  PACL profile_acl = access_list(profile, profile_descriptor, profile_error);
  FileAccessCheck check;
  if (file_acl == nullptr || profile_acl == nullptr) {
    check.beyond = "the system shows no access list for " +
                   path_text(file_acl == nullptr ? file : profile) + " (error " +
                   std::to_string(file_acl == nullptr ? file_error : profile_error) +
                   "; Wine keeps none on files of the Unix file system), so who may read it "
                   "cannot be compared with the profile folder";
  } else {
    check.shown = true;
    struct Named {
      WELL_KNOWN_SID_TYPE type;
      const char* name;
    } groups[] = {{WinWorldSid, "Everyone"}, {WinBuiltinUsersSid, "Users"}};
    for (const Named& group : groups) {
      BYTE sid[SECURITY_MAX_SID_SIZE];
      DWORD size = sizeof sid;
      if (!CreateWellKnownSid(group.type, nullptr, sid, &size)) continue;
      const ACCESS_MASK beyond = granted_to(file_acl, sid) & ~granted_to(profile_acl, sid);
      if (beyond != 0) {
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%08lx", static_cast<unsigned long>(beyond));
        check.beyond += std::string(check.beyond.empty() ? "" : "; ") + group.name + " " + mask;
      }
    }
  }
  LocalFree(file_descriptor);
  LocalFree(profile_descriptor);
  return check;
}

}  // namespace tsly::test
