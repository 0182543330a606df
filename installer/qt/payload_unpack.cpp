#include "installer/payload_unpack.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <system_error>

#include "common/files.hpp"
#include "common/os.hpp"
#include "installer/constants.hpp"

namespace tsly::installer {

namespace fs = std::filesystem;

struct UnpackedPayload::Impl {
  // Folders left by earlier runs that were killed go first. QTemporaryDir creates the folder
  // with owner-only permissions and removes it on destruction; the process id in its name lets
  // a later run tell whether its owner is gone.
  int stale_removed = remove_stale_payload_folders(path_from_text(QDir::tempPath().toStdString()));
  QTemporaryDir folder{QDir::tempPath() + QStringLiteral("/") +
                       QString::fromStdString(payload_folder_prefix(current_process_id())) +
                       QStringLiteral("XXXXXX")};
  Payload payload;
};

namespace {

QString resource(const std::string& name) {
  return QStringLiteral(":/payload/") + QString::fromStdString(name);
}

}  // namespace

UnpackedPayload::UnpackedPayload() : impl_(std::make_unique<Impl>()) {
  const std::string service = service_file_name();
  if (!QFile::exists(resource(service)) || !impl_->folder.isValid()) {
    impl_->payload.folder = path_from_text(QCoreApplication::applicationDirPath().toStdString());
    return;
  }
  impl_->payload.folder = path_from_text(impl_->folder.path().toStdString());
  for (const std::string& name : {service, std::string(ICON_FILE), std::string(GUIDE_FILE)}) {
    QFile carried(resource(name));
    if (!carried.open(QIODevice::ReadOnly)) continue;
    const QByteArray bytes = carried.readAll();
    try {
      create_private_file(impl_->payload.folder / name,
                          std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
    } catch (const std::system_error&) {
      continue;  // reported by the install as a missing payload file
    }
  }
  std::error_code ec;
  fs::permissions(impl_->payload.service_program(), fs::perms::owner_exec, fs::perm_options::add,
                  ec);
}

UnpackedPayload::~UnpackedPayload() = default;

const Payload& UnpackedPayload::payload() const {
  return impl_->payload;
}

fs::path own_program() {
  return path_from_text(QCoreApplication::applicationFilePath().toStdString());
}

}  // namespace tsly::installer
