#pragma once
// Failures as the windows show them: a sentence in the window's language saying what failed
// and where, the system's own detail after it, and, once the running service was stopped,
// whether the bridge runs now.

#include <exception>
#include <string>
#include <system_error>

namespace tsly::installer {

// A folder asked for on a drive this computer does not have (a laptop without D:).
class DriveMissing : public std::system_error {
 public:
  explicit DriveMissing(std::string drive);
  const std::string& drive() const { return drive_; }

 private:
  std::string drive_;
};

// A step of the install or the save that failed. It is a std::system_error with the cause's
// code (a failure that carried none gets std::errc::io_error), so callers that look for system
// failures still find it.
class StepFailure : public std::system_error {
 public:
  // `sentence`: what failed and where ("无法创建工作目录：D:\\work"); `cause`: the failure
  // underneath, whose kind and message become the detail.
  StepFailure(std::string sentence, const std::exception& cause);

  const std::string& sentence() const { return sentence_; }
  // What the user can do about the cause (plain_cause_sentence), or empty.
  const std::string& advice() const { return advice_; }
  // The failure kind of the cause, as failure_kind names it.
  const std::string& kind() const { return kind_; }
  // The cause's own message.
  const std::string& detail() const { return detail_; }
  // Whether the bridge runs after the failure, as a sentence; empty when the failure came
  // before anything was stopped.
  const std::string& bridge_state() const { return bridge_state_; }
  void set_bridge_state(std::string sentence);

  // The sentence, the advice, the bridge state and the detail, one per line.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  void compose();
  std::string sentence_, advice_, kind_, detail_, bridge_state_, text_;
};

// Runs `step`; a std::system_error it throws becomes a StepFailure with `sentence`. Other
// failures pass unchanged.
template <typename Step>
auto run_step(const std::string& sentence, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const StepFailure&) {
    throw;
  } catch (const std::system_error& failure) {
    throw StepFailure(sentence, failure);
  }
}

// The name of a failure's kind as the installer window shows it before ": ": "NotFound",
// "InvalidInput", "AlreadyExists", "SystemError" (operating-system failures) or "Error"; for a
// StepFailure the kind of its cause.
std::string failure_kind(const std::exception& failure);

// What a user can do about `failure`, in Chinese, where its cause is one they can act on: a
// missing drive, no access, a full disk, a path too long, a file where a folder should be, a
// port another program holds. Empty otherwise.
std::string plain_cause_sentence(const std::exception& failure);

// The text of an error box. A StepFailure shows its sentence, its advice, its bridge state, an
// empty line and the detail (after the kind and ": " when `with_kind`); any other failure shows its
// message (after its kind and ": " when `with_kind`).
std::string failure_text(const std::exception& failure, bool with_kind);

// What the user is told about the bridge after a failure that came after the stop.
inline constexpr const char* BRIDGE_RESTARTED = "桥接程序已重新启动，正在运行。";
inline constexpr const char* BRIDGE_NOT_RUNNING = "桥接程序当前未运行。";

}  // namespace tsly::installer
