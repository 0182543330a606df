/*
 * Turns a caught exception into the texts an error box shows: a kind name, advice where the user
 * can act on the cause, and the message. StepFailure reads these from its cause while it is built
 * and keeps them as strings, so it stays usable after the cause is gone. The free functions test
 * for StepFailure first and use those stored strings, so a wrapped failure keeps the kind and
 * advice of what lay beneath it.
 */
#include "installer/failure.hpp"

#include "common/errors.hpp"
#include "common/plain_cause.hpp"

namespace tsly::installer {

namespace {

std::error_code code_of(const std::exception& cause) {
  // A filesystem error is a std::system_error too, so its code survives the wrapping.
  if (auto* system = dynamic_cast<const std::system_error*>(&cause)) return system->code();
  return std::make_error_code(std::errc::io_error);
}

}  // namespace

// The base is initialised before drive_, so the message reads the drive before the move empties
// it.
DriveMissing::DriveMissing(std::string drive)
    : std::system_error(std::make_error_code(std::errc::no_such_device),
                        "drive " + drive + " does not exist"),
      drive_(std::move(drive)) {}

std::string plain_cause_sentence(const std::exception& failure) {
  // This test comes before the code is examined: a wrapped DriveMissing is no longer a
  // DriveMissing, and its advice survives as the stored string.
  if (auto* step = dynamic_cast<const StepFailure*>(&failure)) return step->advice();
  if (auto* missing = dynamic_cast<const DriveMissing*>(&failure)) {
    return "这台电脑没有驱动器 " + missing->drive() + "。请选择本机已有磁盘上的文件夹。";
  }
  auto* system = dynamic_cast<const std::system_error*>(&failure);
  if (system == nullptr) return {};
  switch (plain_cause(system->code())) {
    case PlainCause::access_denied:
      return "没有访问权限：当前用户不能使用这个位置。请换一个文件夹，或请管理员授予权限。";
    case PlainCause::disk_full:
      return "磁盘已满。请清理磁盘空间后重试，或换一个磁盘。";
    case PlainCause::path_too_long:
      return "路径太长。请选择一个较短的路径。";
    case PlainCause::file_in_the_way:
      return "路径中有一个文件占用了文件夹的位置。请给那个文件改名，或换一个文件夹。";
    case PlainCause::port_taken:
      return "另一个程序正在使用桥接程序的端口。请关闭那个程序，或在 config.json 中为 "
             "listen_port 换一个端口。";
    case PlainCause::other:
      break;
  }
  return {};
}

StepFailure::StepFailure(std::string sentence, const std::exception& cause)
    : std::system_error(code_of(cause)),
      sentence_(std::move(sentence)),
      advice_(plain_cause_sentence(cause)),
      kind_(failure_kind(cause)),
      detail_(cause.what()) {
  compose();
}

void StepFailure::set_bridge_state(std::string sentence) {
  bridge_state_ = std::move(sentence);
  compose();
}

// Rebuilds the text from its parts, so a second bridge state replaces the first. A pointer from an
// earlier what() may dangle afterwards.
void StepFailure::compose() {
  text_ = sentence_;
  if (!advice_.empty()) text_ += "\n" + advice_;
  if (!bridge_state_.empty()) text_ += "\n" + bridge_state_;
  text_ += "\n" + detail_;
}

std::string failure_kind(const std::exception& failure) {
  // StepFailure is itself a std::system_error, so without this early test it would be named
  // "SystemError" whatever its cause was.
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
    if (!step->advice().empty()) text += "\n" + step->advice();
    if (!step->bridge_state().empty()) text += "\n" + step->bridge_state();
    text += "\n\n";
    if (with_kind) text += step->kind() + ": ";
    return text + step->detail();
  }
  std::string text = failure.what();
  if (with_kind) text = failure_kind(failure) + ": " + text;
  const std::string advice = plain_cause_sentence(failure);
  // Advice goes first: a std::system_error for a full disk gives the disk sentence, an empty line,
  // then "SystemError: " and the message when the kind is wanted.
  return advice.empty() ? text : advice + "\n\n" + text;
}

}  // namespace tsly::installer
