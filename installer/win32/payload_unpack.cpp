// The payload carried as resources of the program (RCDATA), unpacked at start into a temporary
// folder only the user can open, removed again when the program ends.

#include "installer/payload_unpack.hpp"

#include <random>
#include <system_error>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/win32.hpp"
#include "installer/constants.hpp"
#include "installer/win32/resources.hpp"
// After win32.hpp, which includes the Windows headers in their order.
#include <sddl.h>

namespace tsly::installer {

namespace fs = std::filesystem;

namespace {

// The bytes of the RCDATA resource `id` in the running program; empty when it has none.
std::string resource_bytes(int id) {
  HMODULE program = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(program, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(program, found);
  const void* data = loaded == nullptr ? nullptr : LockResource(loaded);
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data), SizeofResource(program, found));
}

// The current user's SID as text ("S-1-5-21-..."); empty when it cannot be read.
std::wstring current_user_sid() {
  win32::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return {};
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return {};
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return {};
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// Creates a new folder named `prefix` and six random letters and digits in `parent` whose access
// list grants the current user alone, inherited by everything inside, none from above. Empty when
// it cannot be made.
fs::path create_private_folder(const fs::path& parent, const std::string& prefix) {
  const std::wstring sid = current_user_sid();
  if (sid.empty()) return {};
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return {};
  }
  std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, LocalFree);
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
    const fs::path folder = parent / path_from_text(name);
    if (CreateDirectoryW(folder.c_str(), &security)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

}  // namespace

struct UnpackedPayload::Impl {
  fs::path folder;  // made by this run; empty when none was
  Payload payload;
};

UnpackedPayload::UnpackedPayload() : impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  const std::string service = resource_bytes(PAYLOAD_SERVICE_ID);
  if (!ec) {
    // Folders left by earlier runs that were killed go first.
    remove_stale_payload_folders(temp);
    if (!service.empty()) {
      impl_->folder = create_private_folder(temp, payload_folder_prefix(current_process_id()));
    }
  }
  if (impl_->folder.empty()) {
    impl_->payload.folder = own_program().parent_path();
    return;
  }
  impl_->payload.folder = impl_->folder;
  const std::pair<std::string, int> carried[] = {
      {service_file_name(), PAYLOAD_SERVICE_ID},
      {std::string(ICON_FILE), PAYLOAD_ICON_ID},
      {std::string(GUIDE_FILE), PAYLOAD_GUIDE_ID},
  };
  for (const auto& [name, id] : carried) {
    const std::string bytes = id == PAYLOAD_SERVICE_ID ? service : resource_bytes(id);
    if (bytes.empty()) continue;
    try {
      create_private_file(impl_->folder / path_from_text(name), bytes);
    } catch (const std::system_error&) {
      continue;  // reported by the install as a missing payload file
    }
  }
}

UnpackedPayload::~UnpackedPayload() {
  if (!impl_->folder.empty()) {
    std::error_code ec;
    fs::remove_all(impl_->folder, ec);
  }
}

const Payload& UnpackedPayload::payload() const {
  return impl_->payload;
}

fs::path own_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return fs::path(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace tsly::installer
