#include "installer/failure.hpp"

#include "common/errors.hpp"

namespace tsly::installer {

namespace {

std::error_code code_of(const std::exception& cause) {
  if (auto* system = dynamic_cast<const std::system_error*>(&cause)) return system->code();
  return std::make_error_code(std::errc::io_error);
}

}  // namespace

StepFailure::StepFailure(std::string sentence, const std::exception& cause)
    : std::system_error(code_of(cause)),
      sentence_(std::move(sentence)),
      kind_(failure_kind(cause)),
      detail_(cause.what()) {
  compose();
}

void StepFailure::set_bridge_state(std::string sentence) {
  bridge_state_ = std::move(sentence);
  compose();
}

void StepFailure::compose() {
  text_ = sentence_;
  if (!bridge_state_.empty()) text_ += "\n" + bridge_state_;
  text_ += "\n" + detail_;
}

std::string failure_kind(const std::exception& failure) {
  if (auto* step = dynamic_cast<const StepFailure*>(&failure)) return step->kind();
  if (dynamic_cast<const NotFound*>(&failure)) return "NotFound";
  if (dynamic_cast<const InvalidInput*>(&failure)) return "InvalidInput";
  if (dynamic_cast<const AlreadyExists*>(&failure)) return "AlreadyExists";
  if (dynamic_cast<const std::system_error*>(&failure)) return "SystemError";
  return "Error";
}

std::string failure_text(const std::exception& failure, bool with_kind) {
  if (auto* step = dynamic_cast<const StepFailure*>(&failure)) {
    std::string text = step->sentence();
    if (!step->bridge_state().empty()) text += "\n" + step->bridge_state();
    text += "\n\n";
    if (with_kind) text += step->kind() + ": ";
    return text + step->detail();
  }
  std::string text = failure.what();
  return with_kind ? failure_kind(failure) + ": " + text : text;
}

}  // namespace tsly::installer
