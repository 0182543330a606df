#include "installer/payload.hpp"

#include "installer/constants.hpp"

namespace tsly::installer {

std::filesystem::path Payload::service_program() const {
  return folder / service_file_name();
}

std::filesystem::path Payload::icon() const {
  return folder / ICON_FILE;
}

std::filesystem::path Payload::guide() const {
  return folder / GUIDE_FILE;
}

}  // namespace tsly::installer
