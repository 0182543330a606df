// The installer and settings windows, offscreen: texts, grid, states, the install thread and
// its queued reports, the save of the settings window. Message boxes and the folder chooser
// are answered through the Dialogs seam.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <future>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/os.hpp"
#include "common/shell.hpp"
#include "common/version.hpp"
#include "installer/config_merge.hpp"
#include "installer/constants.hpp"
#include "installer/payload_unpack.hpp"
#include "installer/qt/windows.hpp"
#include "installer/settings_model.hpp"
#include "installer/status_page.hpp"
#include "tests/support/bridge_process.hpp"
#include "tests/support/file_access.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/installer_sandbox.hpp"

namespace tsly::test {
namespace {

namespace fs = std::filesystem;
using namespace tsly::installer;

// One QApplication for the whole test program, on the offscreen platform.
class QtEnvironment : public ::testing::Environment {
 public:
  // The variable must be set before the QApplication is constructed, because that is when Qt picks
  // its platform. A platform already chosen in the environment is kept.
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  // Ends the application after the last test, not during the destruction of static objects.
  void TearDown() override { app_.reset(); }

 private:
  // QApplication keeps referring to the argument count and array it was given, so both are members
  // declared before it and are destroyed after it.
  int argc_ = 1;
  // A writable array, since argv has no const characters. The 15 letters and the closing NUL fill
  // its 16 bytes exactly.
  char name_[16] = "installer_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};
::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Answers boxes at once and records them; the folder chooser gives `folder_answer`.
class ScriptedDialogs final : public Dialogs {
 public:
  // The generated comparison lets a test compare the whole list of boxes at once, which checks
  // their number and order as well as their texts.
  struct Box {
    std::string kind, title, text;
    bool operator==(const Box&) const = default;
  };
  std::vector<Box> boxes;
  std::vector<std::pair<std::string, std::string>> choosers;  // title, start
  // No value stands for a chooser that the user cancelled.
  std::optional<std::string> folder_answer;

  void error(const std::string& title, const std::string& text) override {
    boxes.push_back({"error", title, text});
  }
  void info(const std::string& title, const std::string& text) override {
    boxes.push_back({"info", title, text});
  }
  bool confirm(const std::string& title, const std::string& text) override {
    boxes.push_back({"confirm", title, text});
    return true;
  }
  std::optional<std::string> choose_folder(const std::string& title,
                                           const std::string& start) override {
    choosers.emplace_back(title, start);
    return folder_answer;
  }
};

// Finds a widget of the window at any depth by its object name. A missing or differently typed one
// is recorded as a failure, but the test goes on and the caller receives null.
template <typename T>
T* child(QWidget* window, const char* name) {
  T* found = window->findChild<T*>(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// Tries the widget kinds in turn. The abstract button covers push buttons and check boxes alike.
// An unknown name is a failure and gives an empty text.
std::string text_of(QWidget* window, const char* name) {
  if (auto* label = window->findChild<QLabel*>(name)) return label->text().toStdString();
  if (auto* button = window->findChild<QAbstractButton*>(name)) return button->text().toStdString();
  if (auto* entry = window->findChild<QLineEdit*>(name)) return entry->text().toStdString();
  ADD_FAILURE() << "no text widget " << name;
  return {};
}

// Replaces the entry's text as an edit by the user does (QTest's key clicks know no CJK or
// U+3000), so the window hears of it.
void type_into(QWidget* window, const char* name, const QString& text) {
  auto* entry = child<QLineEdit>(window, name);
  // QLineEdit raises textChanged on setText but not textEdited, which it keeps for edits by the
  // user; that second signal is therefore emitted by hand.
  entry->setText(text);
  emit entry->textEdited(text);
}

// Runs the event loop while it polls, so reports queued by the install thread are delivered during
// the wait. It returns false when the time is up, and callers assert on that.
bool wait_ui(const std::function<bool()>& condition, int milliseconds = 20000) {
  return QTest::qWaitFor(condition, milliseconds);
}

// Grid cell of a widget: row, column, span, padding and placement.
struct Cell {
  // The plain object name; the grid check adds "Cell" to it to find the widget's wrapper. The span
  // counts columns only.
  const char* widget;
  int row, column, span;
  QMargins padding;
  Qt::Alignment alignment;
};

// The grid holds wrappers, not the widgets themselves: the wrapper's layout margins carry the
// padding, and its first item carries the alignment. The row span is fetched because Qt reports
// all four numbers, but it is not compared. A failed assertion in here ends this helper, not the
// calling test.
void expect_grid(QWidget* window, const std::vector<Cell>& cells) {
  auto* grid = qobject_cast<QGridLayout*>(child<QWidget>(window, "frame")->layout());
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->contentsMargins(), QMargins(20, 20, 20, 20));
  for (const Cell& c : cells) {
    auto* cell = child<QWidget>(window, (std::string(c.widget) + "Cell").c_str());
    ASSERT_NE(cell, nullptr);
    int row, column, rows, columns;
    grid->getItemPosition(grid->indexOf(cell), &row, &column, &rows, &columns);
    EXPECT_EQ(std::tuple(row, column, columns), std::tuple(c.row, c.column, c.span)) << c.widget;
    EXPECT_EQ(cell->layout()->contentsMargins(), c.padding) << c.widget;
    EXPECT_EQ(cell->layout()->itemAt(0)->alignment(), c.alignment) << c.widget;
  }
}

const Qt::Alignment WEST = Qt::AlignLeft | Qt::AlignVCenter;
const Qt::Alignment EAST = Qt::AlignRight | Qt::AlignVCenter;
const Qt::Alignment CENTRE = Qt::AlignHCenter | Qt::AlignVCenter;
// Without a horizontal flag a layout item fills the width it is given, which is what the progress
// bar needs.
const Qt::Alignment WEST_TO_EAST = Qt::AlignVCenter;

// QFont reports the family that was asked for, so this holds on systems where that font is not
// installed.
void expect_title_font(QWidget* window) {
  QFont font = child<QLabel>(window, "titleLabel")->font();
  EXPECT_EQ(font.family(), "Segoe UI");
  EXPECT_EQ(font.pointSize(), 14);
  EXPECT_TRUE(font.bold());
}

// Equal minimum and maximum sizes are what make the window fixed. They may settle only once events
// have run, hence the wait before the real size is compared.
void expect_fixed_size(QWidget* window) {
  EXPECT_TRUE(wait_ui([&] { return window->minimumSize() == window->maximumSize(); }));
  EXPECT_EQ(window->size(), window->minimumSize());
}

// The width is fixed and measured in digits of the entry's own font, with up to 24 pixels more for
// frame and margins. With a digit 7 pixels wide, 58 characters allow 406 to 430 pixels.
void expect_entry_chars(QWidget* window, int characters) {
  auto* entry = child<QLineEdit>(window, "workspaceEntry");
  int digit = QFontMetrics(entry->font()).horizontalAdvance(QLatin1Char('0'));
  EXPECT_EQ(entry->minimumWidth(), entry->maximumWidth());
  EXPECT_GE(entry->width(), digit * characters);
  EXPECT_LE(entry->width(), digit * characters + 24);
}

// The installer's success box for the sandbox's install: the program, the workspace and the
// status page on the sandbox's port.
std::string success_text(const std::string& service, const std::string& workspace,
                         std::uint16_t port) {
  return "安装完成。\n\n程序：" + service + "\n工作目录：" + workspace +
         "\n桥接状态页：http://127.0.0.1:" + std::to_string(port) +
         "/\n\n以后可从开始菜单中的“TSLY 剪映桥接状态”或桥接设置中的“查看桥接状态”打开桥接状态页。";
}

// Given to windows whose test must not reach an install; a call is itself the failure.
fs::path never_install(const std::string&, bool, const ProgressFn&) {
  ADD_FAILURE() << "no install expected";
  return {};
}

// No configuration has been stored in this sandbox, so the entry must show the default workspace.
TEST(InstallerWindow, TextsGridAndStartState) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  ScriptedDialogs dialogs;
  auto window =
      make_installer_window({never_install, initial_workspace_text(load_existing_config()),
                             sandbox.payload / "tessaly-mark.ico"},
                            &dialogs);
  window->show();
  EXPECT_EQ(window->windowTitle(), "TSLY Jianying Bridge");
  EXPECT_FALSE(window->windowIcon().isNull());
  expect_title_font(window.get());
  EXPECT_EQ(text_of(window.get(), "titleLabel"), "安装 TSLY 剪映桥接程序");
  EXPECT_EQ(text_of(window.get(), "workspaceLabel"), "桥接工作目录（可修改）");
  EXPECT_EQ(text_of(window.get(), "workspaceEntry"), path_text(default_workspace()));
  EXPECT_EQ(text_of(window.get(), "browseButton"), "浏览…");
  EXPECT_EQ(text_of(window.get(), "autostartCheck"), "Windows 登录后自动启动桥接程序");
  EXPECT_TRUE(child<QCheckBox>(window.get(), "autostartCheck")->isChecked());
  auto* bar = child<QProgressBar>(window.get(), "progressBar");
  EXPECT_EQ(std::tuple(bar->minimum(), bar->maximum(), bar->value()), std::tuple(0, 100, 0));
  EXPECT_EQ(bar->orientation(), Qt::Horizontal);
  EXPECT_GE(bar->width(), 420);
  EXPECT_EQ(text_of(window.get(), "statusLabel"), "准备安装");
  EXPECT_EQ(text_of(window.get(), "installButton"), "安装");
  EXPECT_TRUE(child<QPushButton>(window.get(), "installButton")->isEnabled());
  expect_entry_chars(window.get(), 58);
  expect_fixed_size(window.get());
  // Paddings are in the order left, top, right, bottom. Row 2 is the only one with two cells, and
  // the 8 pixels to the right of the entry form the gap before the browse button; the install
  // button stands alone in the second column.
  expect_grid(window.get(), {
                                {"titleLabel", 0, 0, 2, {0, 0, 0, 14}, WEST},
                                {"workspaceLabel", 1, 0, 2, {0, 0, 0, 0}, WEST},
                                {"workspaceEntry", 2, 0, 1, {0, 6, 8, 12}, CENTRE},
                                {"browseButton", 2, 1, 1, {0, 6, 0, 12}, CENTRE},
                                {"autostartCheck", 3, 0, 2, {0, 0, 0, 14}, WEST},
                                {"progressBar", 4, 0, 2, {0, 4, 0, 6}, WEST_TO_EAST},
                                {"statusLabel", 5, 0, 2, {0, 0, 0, 14}, WEST},
                                {"installButton", 6, 1, 1, {0, 0, 0, 0}, EAST},
                            });

  auto bare = make_installer_window({never_install, "x", sandbox.box / "no-such.ico"}, &dialogs);
  EXPECT_TRUE(bare->windowIcon().isNull()) << "without the icon file the toolkit's default stays";
}

// An empty text and a null both count as not set and give the default workspace. A stored path is
// shown as it is, even a Windows one on this platform.
TEST(InstallerWindow, StartsWithTheStoredWorkspaceWhenSet) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  struct Case {
    Json stored;
    std::string shown;
  } cases[] = {
      {"E:\\jobs", "E:\\jobs"},
      {"", path_text(default_workspace())},
      {nullptr, path_text(default_workspace())},
  };
  for (const auto& c : cases) {
    sandbox.write_config({{"workspace_dir", c.stored}});
    EXPECT_EQ(initial_workspace_text(load_existing_config()), c.shown) << c.stored.dump();
  }
}

TEST(InstallerWindow, AnEmptyEntryIsRefused) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  ScriptedDialogs dialogs;
  auto window = make_installer_window({never_install, "x", {}}, &dialogs);
  window->show();
  // Blanks, including the ideographic space U+3000, count as an empty entry.
  type_into(window.get(), "workspaceEntry", QStringLiteral("  \u3000 "));
  child<QPushButton>(window.get(), "installButton")->click();
  // Checked right after the click with no wait, so the refusal has to come within the click
  // itself, before the button is disabled or the status text changes.
  EXPECT_EQ(
      dialogs.boxes,
      (std::vector<ScriptedDialogs::Box>{{"error", "TSLY Jianying Bridge", "请选择工作目录"}}));
  EXPECT_TRUE(child<QPushButton>(window.get(), "installButton")->isEnabled());
  EXPECT_EQ(text_of(window.get(), "statusLabel"), "准备安装");
  EXPECT_TRUE(window->isVisible());
}

TEST(InstallerWindow, AnInstallShowsEveryStepInOrderAndClosesTheWindow) {
  InstallerSandbox sandbox;
  ScriptedDialogs dialogs;
  auto sources = sandbox.sources();
  // Captures the sources by value, because the window calls this on another thread.
  auto run = [sources](const std::string& workspace, bool startup, const ProgressFn& progress) {
    return install(sources, workspace, startup, progress);
  };
  auto window = make_installer_window({run, "x", {}}, &dialogs);
  window->show();
  fs::path workspace = sandbox.box / "ws";
  // The blanks around the path must be cut off: the success box and the running service are both
  // expected to name the bare path.
  type_into(window.get(), "workspaceEntry", QString::fromStdString(" " + workspace.string() + " "));

  std::vector<std::tuple<int, std::string, bool>> shown;
  auto* bar = child<QProgressBar>(window.get(), "progressBar");
  auto* button = child<QPushButton>(window.get(), "installButton");
  // Records what the window shows at the moment the bar moves. The status text must therefore be
  // set before the bar; in the other order each value would be paired with the sentence of the
  // step before.
  QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) {
    shown.emplace_back(value, text_of(window.get(), "statusLabel"), button->isEnabled());
  });
  button->click();
  // No events have run since the click, so none of the install's queued reports can have replaced
  // this first status text yet.
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(text_of(window.get(), "statusLabel"), "准备安装…");
  ASSERT_TRUE(wait_ui([&] { return !window->isVisible(); }));

  std::vector<std::tuple<int, std::string, bool>> expected;
  for (auto [value, label] :
       std::initializer_list<std::pair<int, const char*>>{{5, "正在检查安装文件…"},
                                                          {15, "正在停止旧版桥接程序…"},
                                                          {30, "正在准备工作目录…"},
                                                          {50, "正在复制桥接程序…"},
                                                          {65, "正在写入桥接配置…"},
                                                          {75, "正在创建启动文件…"},
                                                          {88, "正在创建桥接设置入口…"},
                                                          {92, "正在启动桥接程序…"},
                                                          {100, "安装完成"}}) {
    // The button is expected to be disabled at every step, 100 included; it is enabled again only
    // after the last report.
    expected.emplace_back(value, label, false);
  }
  EXPECT_EQ(shown, expected);
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(dialogs.boxes, (std::vector<ScriptedDialogs::Box>{
                               {"info", "TSLY Jianying Bridge",
                                success_text((sandbox.root / "tsly-jianying-bridge").string(),
                                             workspace.string(), sandbox.port)}}));
  // Asks the running service itself, which shows that the new configuration was written and also
  // taken up.
  EXPECT_EQ(sandbox.served_workspace(), workspace.string());
}

TEST(InstallerWindow, TheInstallRunsOnItsOwnThreadWithTheValuesAtItsStart) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  ScriptedDialogs dialogs;
  // Holds the install in the middle, so the window can be changed while the install is certainly
  // still running.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Seen {
    std::string thread, workspace;
    // Both flags start with the opposite of what is expected, so a record that was never filled in
    // fails the test.
    bool startup = true;
    bool main_thread = true;
  };
  // The lambda is copied, and each copy must write to the same record, hence the shared pointer.
  // The atomic flag cannot be copied and is captured by reference.
  auto seen = std::make_shared<Seen>();
  std::atomic<bool> entered{false};
  const auto main_id = std::this_thread::get_id();
  auto run = [=, &entered](const std::string& workspace, bool startup,
                           const ProgressFn& progress) -> fs::path {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    *seen = {name, workspace, startup, std::this_thread::get_id() == main_id};
    progress(50, "正在复制桥接程序…");
    // Set after the record and the progress report, so once the test sees it, both have been made.
    entered = true;
    released.wait();
    return "/installed/tsly-jianying-bridge";
  };
  auto window = make_installer_window({run, "~/first", {}}, &dialogs);
  window->show();
  child<QCheckBox>(window.get(), "autostartCheck")->click();
  child<QPushButton>(window.get(), "installButton")->click();
  ASSERT_TRUE(wait_ui([&] { return entered.load(); }));
  // The report reaches the bar through the event loop, so the install having got this far does not
  // mean the bar already shows it.
  ASSERT_TRUE(
      wait_ui([&] { return child<QProgressBar>(window.get(), "progressBar")->value() == 50; }));
  // The window stays usable; a changed entry shows only in the success message.
  type_into(window.get(), "workspaceEntry", "~/second");
  // Ticks the box again. The install must still have the unticked state from its start.
  child<QCheckBox>(window.get(), "autostartCheck")->click();
  release.set_value();
  ASSERT_TRUE(wait_ui([&] { return !window->isVisible(); }));
  EXPECT_EQ(seen->thread, "tsly-installer");
  EXPECT_FALSE(seen->main_thread);
  // The install gets the text as it was typed, with the tilde. The success box instead shows the
  // later entry, resolved against the home folder.
  EXPECT_EQ(seen->workspace, "~/first");
  EXPECT_FALSE(seen->startup);
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text, success_text("/installed/tsly-jianying-bridge",
                                                path_text(home_dir() / "second"), sandbox.port));
}

TEST(InstallerWindow, AFailureResetsTheBarAndASecondAttemptSucceeds) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  // Taking the service program out of the payload makes the first attempt fail. Moving it back
  // later lets the same window and the same sources succeed.
  fs::rename(sandbox.payload / "tsly-jianying-bridge", sandbox.box / "service-aside");
  ScriptedDialogs dialogs;
  auto sources = sandbox.sources();
  auto run = [sources](const std::string& workspace, bool startup, const ProgressFn& progress) {
    return install(sources, workspace, startup, progress);
  };
  auto window = make_installer_window({run, (sandbox.box / "ws").string(), {}}, &dialogs);
  window->show();
  auto* button = child<QPushButton>(window.get(), "installButton");
  button->click();
  ASSERT_TRUE(wait_ui([&] { return !dialogs.boxes.empty(); }));
  EXPECT_EQ(dialogs.boxes[0], (ScriptedDialogs::Box{"error", "TSLY Jianying Bridge",
                                                    "NotFound: 安装包缺少桥接程序文件"}));
  // The wait looks at its condition between events, so the handler that showed the box has
  // finished and the window is in its final state.
  EXPECT_EQ(child<QProgressBar>(window.get(), "progressBar")->value(), 0);
  EXPECT_EQ(text_of(window.get(), "statusLabel"), "安装失败");
  EXPECT_TRUE(button->isEnabled());
  EXPECT_TRUE(window->isVisible());

  fs::rename(sandbox.box / "service-aside", sandbox.payload / "tsly-jianying-bridge");
  button->click();
  ASSERT_TRUE(wait_ui([&] { return !window->isVisible(); }));
  // The list still holds the first attempt's error, so the second attempt adds exactly one box.
  ASSERT_EQ(dialogs.boxes.size(), 2u);
  EXPECT_EQ(dialogs.boxes[1].kind, "info");
}

TEST(InstallerWindow, BrowseReplacesTheEntryOnlyWhenAFolderIsPicked) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  fs::create_directories(sandbox.box / "start");
  fs::create_directories(sandbox.box / "picked");
  const std::string start = (sandbox.box / "start").string();
  const std::string picked = (sandbox.box / "picked").string();
  // Both windows have the same browse button, so the same steps run against each of them.
  for (bool settings : {false, true}) {
    ScriptedDialogs dialogs;
    auto window = settings ? make_settings_window({start, {}}, &dialogs)
                           : make_installer_window({never_install, start, {}}, &dialogs);
    window->show();
    auto* browse = child<QPushButton>(window.get(), "browseButton");
    dialogs.folder_answer = picked;
    browse->click();
    EXPECT_EQ(text_of(window.get(), "workspaceEntry"), picked);
    // A cancelled chooser must leave the entry alone.
    dialogs.folder_answer.reset();
    browse->click();
    EXPECT_EQ(text_of(window.get(), "workspaceEntry"), picked);
    type_into(window.get(), "workspaceEntry", "");
    browse->click();
    using Chooser = std::pair<std::string, std::string>;
    // The chooser starts from what the entry holds at the time of the click: first the initial
    // folder, then the picked one, and with an empty entry the folder that chooser_start finds for
    // an empty text.
    EXPECT_EQ(dialogs.choosers, (std::vector<Chooser>{{"选择桥接工作目录", start},
                                                      {"选择桥接工作目录", picked},
                                                      {"选择桥接工作目录", chooser_start("")}}));
  }
}

TEST(InstallerWindow, TheChooserStartsAtTheEntrysFolderOrItsNearestExistingParent) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  fs::create_directories(sandbox.box / "a" / "b");
  write_text(sandbox.box / "a" / "file", "x");
  // Blanks are cut off and the tilde is resolved before the search. It then goes up until it meets
  // an existing folder: from a/missing/deeper two levels to a, and from the path of a file to the
  // folder that holds it.
  struct Case {
    std::string entry;
    fs::path start;
  } cases[] = {
      {(sandbox.box / "a" / "b").string(), sandbox.box / "a" / "b"},
      {" " + (sandbox.box / "a" / "b").string() + " ", sandbox.box / "a" / "b"},
      {(sandbox.box / "a" / "missing" / "deeper").string(), sandbox.box / "a"},
      {(sandbox.box / "a" / "file").string(), sandbox.box / "a"},
      {"~/not-yet/ws", sandbox.home},
      // The default workspace lies in the home folder here, and does not exist yet.
      {"", sandbox.home},
  };
  for (const auto& c : cases) EXPECT_EQ(chooser_start(c.entry), c.start.string()) << c.entry;
}

TEST(SettingsWindow, TheCheckBoxShowsTheAutostartEntryAndSavingKeepsTheChoice) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  // The save needs an installed service program, so a full install comes first. It also creates an
  // autostart entry, which the first pass has to remove.
  install(sandbox.sources(), (sandbox.box / "ws").string(), true);
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "entry present" : "entry absent");
    if (present) {
      write_autostart(std::string(APP_NAME), autostart_command_line());
    } else {
      remove_autostart(std::string(APP_NAME));
    }
    // New dialogs for each pass, so the count of one box below concerns this pass alone.
    ScriptedDialogs dialogs;
    // The third field is the initial tick, and the caller supplies it by looking for the entry;
    // the window is told the state.
    auto window = make_settings_window(
        {(sandbox.box / "ws2").string(), {}, autostart_present(std::string(APP_NAME))}, &dialogs);
    window->show();
    EXPECT_EQ(child<QCheckBox>(window.get(), "autostartCheck")->isChecked(), present);
    // Changing only the workspace leaves the user's choice as it was.
    child<QPushButton>(window.get(), "saveButton")->click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, "info") << dialogs.boxes[0].text;
    EXPECT_EQ(fs::exists(sandbox.autostart), present);
  }
}

TEST(Windows, EnterPressesTheDefaultButtonAndEscapeClosesWhenNotInstalling) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  ScriptedDialogs dialogs;
  // The empty workspace turns the save into a refusal, so Enter's effect can be seen as a box
  // without anything being saved.
  auto settings = make_settings_window({"", {}}, &dialogs);
  settings->show();
  // Shortcuts reach the active window only.
  settings->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(settings.get()));
  QTest::keyClick(settings.get(), Qt::Key_Return);
  ASSERT_EQ(dialogs.boxes.size(), 1u) << "Enter pressed 保存并重启";
  EXPECT_EQ(dialogs.boxes[0].text, "请选择工作目录");
  QTest::keyClick(settings.get(), Qt::Key_Escape);
  EXPECT_FALSE(settings->isVisible());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Stays in the install until the release, which keeps the window in its installing state while
  // Escape is tried.
  auto held = [released](const std::string&, bool, const ProgressFn&) -> fs::path {
    released.wait();
    return {};
  };
  auto installer = make_installer_window({held, "/tmp/ws", {}}, &dialogs);
  installer->show();
  installer->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(installer.get()));
  QTest::keyClick(installer.get(), Qt::Key_Return);
  EXPECT_FALSE(child<QPushButton>(installer.get(), "installButton")->isEnabled())
      << "Enter started the install";
  QTest::keyClick(installer.get(), Qt::Key_Escape);
  EXPECT_TRUE(installer->isVisible()) << "no Escape while installing";
  release.set_value();
  // This wait does not run the event loop by itself, so the condition does it; otherwise the
  // install's queued end would never be handled and the window would stay open.
  ASSERT_TRUE(wait_until([&] {
    QCoreApplication::processEvents();
    return !installer->isVisible();
  }));
}

TEST(SettingsWindow, TextsGridAndStartState) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  sandbox.write_config({{"workspace_dir", "E:\\jobs"}});
  ScriptedDialogs dialogs;
  // Only the workspace and the icon are given. The tick and the upload limit take their defaults,
  // ticked and empty.
  auto window = make_settings_window(
      {initial_workspace_text(load_existing_config()), sandbox.payload / "tessaly-mark.ico"},
      &dialogs);
  window->show();
  EXPECT_EQ(window->windowTitle(), "TSLY Jianying Bridge Settings");
  EXPECT_FALSE(window->windowIcon().isNull());
  expect_title_font(window.get());
  EXPECT_EQ(text_of(window.get(), "titleLabel"), "桥接设置");
  EXPECT_EQ(text_of(window.get(), "hintLabel"),
            "普通用户只需设置工作目录，平台连接信息由 Tessaly 自动配置");
  EXPECT_EQ(text_of(window.get(), "workspaceLabel"), "工作目录");
  EXPECT_EQ(text_of(window.get(), "workspaceEntry"), "E:\\jobs");
  EXPECT_EQ(text_of(window.get(), "browseButton"), "浏览…");
  EXPECT_EQ(text_of(window.get(), "autostartCheck"), "Windows 登录后自动启动桥接程序");
  EXPECT_TRUE(child<QCheckBox>(window.get(), "autostartCheck")->isChecked())
      << "ticked although no autostart entry exists";
  EXPECT_EQ(text_of(window.get(), "statusButton"), "查看桥接状态");
  EXPECT_EQ(text_of(window.get(), "saveButton"), "保存并重启");
  EXPECT_EQ(text_of(window.get(), "versionLabel"), std::string("版本 ") + build_version());
  EXPECT_EQ(text_of(window.get(), "uploadLimitLabel"), "回传限速");
  EXPECT_EQ(text_of(window.get(), "uploadLimitEntry"), "");
  EXPECT_EQ(text_of(window.get(), "uploadLimitUnit"), "MB/s，留空表示不限速");
  expect_entry_chars(window.get(), 54);
  expect_fixed_size(window.get());
  // The workspace entry spans the two middle columns, which the limit entry and its unit share in
  // the row below. That is why the unit sits next to its entry and not at the far side.
  expect_grid(window.get(), {
                                {"titleLabel", 0, 0, 4, {0, 0, 0, 14}, WEST},
                                {"hintLabel", 1, 0, 4, {0, 0, 0, 12}, WEST},
                                {"workspaceLabel", 2, 0, 1, {0, 0, 0, 0}, WEST},
                                {"workspaceEntry", 2, 1, 2, {8, 4, 8, 4}, CENTRE},
                                {"browseButton", 2, 3, 1, {0, 4, 0, 4}, CENTRE},
                                {"uploadLimitLabel", 3, 0, 1, {0, 0, 0, 0}, WEST},
                                {"uploadLimitEntry", 3, 1, 1, {8, 4, 6, 4}, WEST},
                                {"uploadLimitUnit", 3, 2, 1, {0, 4, 0, 4}, WEST},
                                {"autostartCheck", 4, 0, 4, {0, 8, 0, 14}, WEST},
                                {"statusButton", 5, 0, 3, {0, 4, 0, 0}, WEST},
                                {"saveButton", 5, 3, 1, {0, 4, 0, 0}, EAST},
                                {"versionLabel", 6, 0, 4, {0, 12, 0, 0}, WEST},
                            });
  // The unit follows its entry closely, and both stay within the workspace entry's width.
  const QRect entry = child<QWidget>(window.get(), "uploadLimitEntry")->geometry();
  // These rectangles are relative to each widget's own cell, while the geometry of the cells is
  // relative to the frame.
  const QRect unit = child<QWidget>(window.get(), "uploadLimitUnit")->geometry();
  const QWidget* limit_cell = child<QWidget>(window.get(), "uploadLimitEntryCell");
  const QWidget* unit_cell = child<QWidget>(window.get(), "uploadLimitUnitCell");
  const QWidget* workspace_cell = child<QWidget>(window.get(), "workspaceEntryCell");
  // QRect's right edge is the last pixel inside, left + width - 1, so adding 1 gives the first
  // pixel of the neighbour.
  EXPECT_EQ(limit_cell->geometry().right() + 1, unit_cell->geometry().left());
  // The 6 is the right padding from the grid above; the left padding is already part of the
  // entry's position. An entry at 8 with a width of 60 ends at 67, so its cell must be 74 wide.
  EXPECT_EQ(limit_cell->width(), entry.right() + 1 + 6) << "the entry's cell is only as wide as it";
  // The unit's right edge is moved by its cell's left edge to put both sides of the comparison in
  // the frame's coordinates.
  EXPECT_LE(unit_cell->geometry().left() + unit.right(), workspace_cell->geometry().right());
}

// The upload limit entry shows the stored KiB/s in MB/s; the save stores the entry in KiB/s
// beside the workspace, or refuses a text that is no number >= 0 before anything changes.
TEST(SettingsWindow, TheUploadLimitIsShownInMegabytesAndSavedInKibibytes) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  const fs::path ws = sandbox.box / "ws";
  install(sandbox.sources(), ws.string(), false);
  // Waits for the service started by the install to write its arguments. A late write could
  // otherwise recreate the file after a case has removed it and look like a restart.
  ASSERT_TRUE(wait_until([&] { return fs::exists(sandbox.root / "service-args.txt"); }));
  // One MB/s is 1024 KiB/s here: 1536 shows as 1.5, 0.5 is saved as 512, and 0.09765625 goes back
  // to exactly 100. No limit is stored as 0 and shown as an empty entry, and both an empty entry
  // and a 0 save it. A decimal comma is refused.
  struct Case {
    std::int64_t stored;
    std::string shown;
    QString typed;
    std::optional<std::int64_t> saved;  // nothing: refused
  } cases[] = {
      {0, "", "2", 2048},
      {2048, "2", "0.5", 512},
      {512, "0.5", "", 0},
      {1536, "1.5", " 0 ", 0},
      {100, "0.09765625", "0.09765625", 100},
      {3072, "3", "abc", std::nullopt},
      {3072, "3", "-1", std::nullopt},
      {3072, "3", "1,5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    Json config = sandbox.read_config();
    // Each case stores its own starting value, so it does not depend on what the case before
    // saved.
    config["upload_limit_kib"] = c.stored;
    sandbox.write_config(config);
    // With the old record gone, the file comes back only if the service is started again.
    fs::remove(sandbox.root / "service-args.txt");
    const std::string before = read_text(sandbox.root / "config.json");
    ScriptedDialogs dialogs;
    const Json loaded = load_existing_config();
    auto window = make_settings_window(
        {initial_workspace_text(loaded), {}, false, upload_limit_text(loaded)}, &dialogs);
    window->show();
    EXPECT_EQ(text_of(window.get(), "uploadLimitEntry"), c.shown);
    type_into(window.get(), "uploadLimitEntry", c.typed);
    child<QPushButton>(window.get(), "saveButton")->click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    if (!c.saved) {
      EXPECT_EQ(dialogs.boxes[0],
                (ScriptedDialogs::Box{"error", "TSLY Jianying Bridge", UPLOAD_LIMIT_REFUSED}));
      EXPECT_TRUE(window->isVisible());
      // Compared as text, so even rewriting the same values in another layout would fail.
      EXPECT_EQ(read_text(sandbox.root / "config.json"), before);
      EXPECT_FALSE(fs::exists(sandbox.root / "service-args.txt")) << "no restart";
      continue;
    }
    EXPECT_EQ(dialogs.boxes[0].kind, "info") << dialogs.boxes[0].text;
    // Starts from the file as it was and changes the one key, so the comparison also fails if the
    // save touches another key or the file's usual layout.
    Json expected = Json::parse(before);
    expected["upload_limit_kib"] = *c.saved;
    EXPECT_EQ(read_text(sandbox.root / "config.json"), json_file_text(expected));
    EXPECT_TRUE(wait_until([&] { return fs::exists(sandbox.root / "service-args.txt"); }));
  }
}

// The save writes the workspace, the export folder that followed it and the upload limit (the
// empty entry: 0, added at the end where the file had none), and nothing else.
TEST(SettingsWindow, SaveRewritesItsKeysWritesAutostartAndStartsTheService) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  fs::path ws1 = sandbox.box / "ws1", ws2 = sandbox.box / "ws2";
  install(sandbox.sources(), ws1.string(), false);
  ASSERT_TRUE(wait_until([&] { return fs::exists(sandbox.root / "service-args.txt"); }));
  fs::remove(sandbox.root / "service-args.txt");
  // Includes a key with nested values and a null, which must come through the save unchanged.
  Json stored = Json::parse(R"({"platform_base_url": "https://p.example", "access_token":
    "tsly-protected:abc", "x": [1, {"y": null}], "listen_port": 0})");
  // The export folder lies inside the old workspace, which is why the save is expected to move it:
  // ws1/exports becomes ws2/exports.
  stored["jianying_export_dir"] = (ws1 / "exports").string();
  stored["workspace_dir"] = ws1.string();
  sandbox.write_config(stored);

  ScriptedDialogs dialogs;
  // No tick is given, so the box starts ticked. That is why the autostart entry exists after the
  // save although the install was made without one.
  auto window =
      make_settings_window({initial_workspace_text(load_existing_config()), {}}, &dialogs);
  window->show();
  type_into(window.get(), "workspaceEntry", QString::fromStdString(ws2.string()));
  child<QPushButton>(window.get(), "saveButton")->click();

  EXPECT_EQ(dialogs.boxes,
            (std::vector<ScriptedDialogs::Box>{
                {"info", "TSLY Jianying Bridge", "桥接设置已保存，桥接程序已重新启动"}}));
  EXPECT_FALSE(window->isVisible());
  Json expected = stored;
  expected["workspace_dir"] = ws2.string();
  expected["jianying_export_dir"] = (ws2 / "exports").string();
  expected["upload_limit_kib"] = 0;
  EXPECT_EQ(read_text(sandbox.root / "config.json"), json_file_text(expected));
  // The sandbox wrote the file with the usual mode; the save makes it the owner's alone.
  EXPECT_OWNER_ONLY_OR_SKIP(sandbox.root / "config.json");
  // The save also creates the new workspace with its three subfolders.
  for (const char* sub : {"handoffs", "exports", "logs"}) EXPECT_TRUE(fs::is_directory(ws2 / sub));
  EXPECT_TRUE(fs::exists(sandbox.autostart));
  ASSERT_TRUE(wait_until([&] { return fs::exists(sandbox.root / "service-args.txt"); }));
  // The service must be started with the path of the configuration file and no further arguments.
  EXPECT_EQ(read_text(sandbox.root / "service-args.txt"),
            "--config\n" + (sandbox.root / "config.json").string() + "\n");
}

TEST(SettingsWindow, SaveRestartsTheRunningServiceAndCanRemoveAutostart) {
  // Uses the real service instead of the stub, because the test asks it which workspace it serves.
  InstallerSandbox sandbox;
  fs::path ws1 = sandbox.box / "ws1", ws2 = sandbox.box / "ws2";
  install(sandbox.sources(), ws1.string(), true);
  ASSERT_EQ(sandbox.served_workspace(), ws1.string());
  ASSERT_TRUE(fs::exists(sandbox.autostart));

  ScriptedDialogs dialogs;
  auto window =
      make_settings_window({initial_workspace_text(load_existing_config()), {}}, &dialogs);
  window->show();
  EXPECT_EQ(text_of(window.get(), "workspaceEntry"), ws1.string());
  type_into(window.get(), "workspaceEntry", QString::fromStdString(ws2.string()));
  // The box starts ticked, so this one click clears it, and the save must then delete the existing
  // entry.
  child<QCheckBox>(window.get(), "autostartCheck")->click();
  child<QPushButton>(window.get(), "saveButton")->click();
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].kind, "info");
  EXPECT_FALSE(fs::exists(sandbox.autostart));
  // The save returns before the new service is sure to answer, so the question is repeated.
  EXPECT_TRUE(wait_until([&] { return sandbox.served_workspace() == ws2.string(); }));
  // Exactly one process: the old service was stopped and not left running beside the new one.
  EXPECT_EQ(processes_running(sandbox.root / "tsly-jianying-bridge").size(), 1u);
}

// The status button opens the installed service's page in the default browser (the sandbox's
// stand-in opener records the address); while nothing answers there, it says so instead. The
// window stays open either way.
TEST(SettingsWindow, TheStatusButtonOpensTheServicesPageOrSaysItDoesNotRun) {
  InstallerSandbox sandbox;
  ScriptedDialogs dialogs;
  auto window =
      make_settings_window({initial_workspace_text(load_existing_config()), {}}, &dialogs);
  window->show();
  const std::string url = "http://127.0.0.1:" + std::to_string(sandbox.port) + "/";
  // Nothing has been installed yet, so no service answers on the port and the browser must not be
  // opened.
  child<QPushButton>(window.get(), "statusButton")->click();
  EXPECT_EQ(dialogs.boxes,
            (std::vector<ScriptedDialogs::Box>{
                {"error", "TSLY Jianying Bridge", status_page_not_running_text(url)}}));
  EXPECT_EQ(sandbox.browser_args(), "");
  EXPECT_TRUE(window->isVisible());

  install(sandbox.sources(), (sandbox.box / "ws").string(), false);
  // The second click is only meaningful once the service answers; before that it would give the
  // error box again.
  ASSERT_TRUE(sandbox.service_answers());
  dialogs.boxes.clear();
  child<QPushButton>(window.get(), "statusButton")->click();
  EXPECT_TRUE(dialogs.boxes.empty());
  ASSERT_TRUE(wait_until([&] { return !sandbox.browser_args().empty(); }));
  EXPECT_EQ(sandbox.browser_args(), sandbox.opened_page_url() + "\n");
  EXPECT_TRUE(window->isVisible());
  // The address leads to the page.
  RawAnswer page = request(sandbox.port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
}

TEST(SettingsWindow, WithoutTheServiceProgramNothingChanges) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  install(sandbox.sources(), (sandbox.box / "ws1").string(), false);
  ASSERT_TRUE(wait_until([&] { return fs::exists(sandbox.root / "service-args.txt"); }));
  // Removes the record of the install's own start, so that the file's absence at the end shows
  // that the save started nothing.
  fs::remove(sandbox.root / "service-args.txt");
  fs::remove(sandbox.root / "tsly-jianying-bridge");
  const std::string config = read_text(sandbox.root / "config.json");
  ScriptedDialogs dialogs;
  auto window = make_settings_window({(sandbox.box / "ws2").string(), {}}, &dialogs);
  window->show();
  child<QPushButton>(window.get(), "saveButton")->click();
  // The program is looked for before anything else is done. The checks that follow cover every
  // effect a save has: the configuration, the workspace folder, the autostart entry and the start
  // of the service.
  EXPECT_EQ(dialogs.boxes,
            (std::vector<ScriptedDialogs::Box>{
                {"error", "TSLY Jianying Bridge",
                 "桥接程序尚未安装：找不到 " + (sandbox.root / "tsly-jianying-bridge").string() +
                     "。请先运行安装程序。"}}));
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(read_text(sandbox.root / "config.json"), config);
  EXPECT_FALSE(fs::exists(sandbox.box / "ws2"));
  EXPECT_FALSE(fs::exists(sandbox.autostart));
  EXPECT_FALSE(fs::exists(sandbox.root / "service-args.txt"));
}

TEST(SettingsWindow, OnANeverInstalledSystemTheDefaultWorkspaceMakesNoInstallFolder) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  // Without LOCALAPPDATA the install folder is in the home folder, and the default workspace
  // inside it.
  unsetenv("LOCALAPPDATA");
  // The test rests on this layout: creating the default workspace would also create the install
  // folder around it, and the system would then look partly installed.
  ASSERT_EQ(install_root(), sandbox.home / "TSLY" / "JianyingBridge");
  ScriptedDialogs dialogs;
  auto window =
      make_settings_window({initial_workspace_text(load_existing_config()), {}}, &dialogs);
  window->show();
  ASSERT_EQ(text_of(window.get(), "workspaceEntry"), path_text(default_workspace()));
  child<QPushButton>(window.get(), "saveButton")->click();
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].kind, "error");
  EXPECT_EQ(dialogs.boxes[0].text, not_installed_text());
  // Checks the outer folder, so a workspace made anywhere below it would be noticed.
  EXPECT_FALSE(fs::exists(sandbox.home / "TSLY")) << "nothing was made";
  EXPECT_FALSE(fs::exists(sandbox.autostart));
}

TEST(SettingsWindow, FailuresSayWhatFailedAndWhereAndKeepTheWindowOpen) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  install(sandbox.sources(), (sandbox.box / "ws1").string(), false);
  ASSERT_TRUE(wait_until([&] { return fs::exists(sandbox.root / "service-args.txt"); }));
  write_text(sandbox.box / "a-file", "x");
  // A plain file stands where the workspace's parent folder would have to be, so the folder cannot
  // be created.
  const fs::path blocked = sandbox.box / "a-file" / "ws";
  const fs::path config = sandbox.root / "config.json";
  const fs::path service = sandbox.root / "tsly-jianying-bridge";
  // The cases run in this order on one sandbox, and each arrange step changes the state for the
  // next. The third puts a folder with content in the place of the configuration file; the last
  // removes it again, so that the save gets as far as starting the service.
  struct Case {
    const char* name;
    std::string entry;
    std::function<void()> arrange;
    std::string starts_with;  // the sentence, and the bridge state where one is told
    std::string detail_part;  // a part of the system's detail after the empty line
  } cases[] = {
      {"empty entry", " \t ", [] {}, "请选择工作目录", ""},
      {"workspace", blocked.string(), [] {},
       "无法创建工作目录：" + blocked.string() + "\n路径中有一个文件占用了文件夹的位置",
       blocked.parent_path().string()},
      {"config.json", (sandbox.box / "ws").string(),
       [&] {
         fs::remove(config);
         fs::create_directories(config / "in-the-way");
       },
       "无法写入桥接配置：" + config.string() + "\n\n", config.string()},
      {"start", (sandbox.box / "ws").string(),
       [&] {
         fs::remove_all(config);
         // All three execute permissions are taken away, because with one of them left the start
         // could still succeed for some users.
         fs::permissions(service,
                         fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::remove);
       },
       "无法启动桥接程序：" + service.string() + "\n没有访问权限", service.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ScriptedDialogs dialogs;
    auto window = make_settings_window({c.entry, {}}, &dialogs);
    window->show();
    child<QPushButton>(window.get(), "saveButton")->click();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].kind, "error");
    EXPECT_EQ(dialogs.boxes[0].title, "TSLY Jianying Bridge");
    const std::string& text = dialogs.boxes[0].text;
    // Searching backwards from position 0 can match only there, which makes this a test of the
    // beginning.
    EXPECT_EQ(text.rfind(c.starts_with, 0), 0u) << text;
    // The search starts behind the expected beginning, so a path that already stands in the
    // sentence does not count as the detail. The empty part of the first case is found at once.
    EXPECT_NE(text.find(c.detail_part, c.starts_with.size()), std::string::npos) << text;
    // The settings window shows the message without the kind of the error, unlike the installer's
    // box, which begins with it.
    EXPECT_EQ(text.find("SystemError"), std::string::npos) << "message only";
    EXPECT_TRUE(window->isVisible());
  }
}

// Runs `check` on the message box that `show` opens, then closes the box.
void inspect_message_box(const std::function<void()>& show,
                         const std::function<void(QMessageBox*)>& check) {
  bool seen = false;
  // The box blocks inside the call to show until it is closed, so the check is queued first and
  // runs from the box's own event loop. Capturing by reference works because show returns only
  // after the timer has done its work.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    check(box);
    seen = true;
    // Closing the box ends its event loop and lets the blocked call return.
    box->accept();
  });
  show();
  // Catches the case in which show returned without the queued check having run to its end.
  EXPECT_TRUE(seen);
}

TEST(QtDialogs, BoxesSpeakChineseAndWrapLongPaths) {
  // The button text below comes from Qt's own translations, so nothing can be checked without
  // them.
  ASSERT_TRUE(load_qt_translations()) << "Qt's Chinese texts (qt6-translations-l10n)";
  auto dialogs = make_qt_dialogs(nullptr);
  std::string path = "/home/editor";
  // Long names without a blank or hyphen, separated by backslashes as on Windows.
  while (path.size() < 400) path += "\\VeryLongFolderNameWithoutAnyBreakOpportunity";
  // The path grows from 12 characters in steps of 45 and reaches 417 after nine of them, far more
  // than one line of the box can hold.
  const std::string text = "无法创建工作目录：" + path;
  inspect_message_box([&] { dialogs->error("TSLY Jianying Bridge", text); },
                      [&](QMessageBox* box) {
                        EXPECT_EQ(box->button(QMessageBox::Ok)->text().toStdString(), "确定");
                        // The object name that Qt itself gives to the text label of a message box.
                        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
                        ASSERT_NE(label, nullptr);
                        // The whole text is shown: wrapped within the label's width.
                        QString shown = label->text();
                        // The zero-width spaces are there only to allow line breaks; without them
                        // the text must be the original one.
                        shown.remove(QChar(0x200B));
                        EXPECT_EQ(shown.toStdString(), text);
                        // Measures the text wrapped to the label's width with practically
                        // unlimited height. A piece that cannot be broken would come out wider
                        // than the label, and a cut-off text would come out higher.
                        QRect needed = label->fontMetrics().boundingRect(
                            QRect(0, 0, label->width(), 100000), Qt::TextWordWrap, label->text());
                        EXPECT_LE(needed.width(), label->width());
                        EXPECT_LE(needed.height(), label->height());
                        EXPECT_LT(box->width(), 1200);
                      });
}

TEST(Payload, IsUnpackedIntoAPrivateFolderThatGoesAwayAgain) {
  fs::path folder;
  {
    UnpackedPayload unpacked;
    const Payload& payload = unpacked.payload();
    // Copied out of the block, so the path can still be checked after the unpacked payload has
    // been destroyed.
    folder = payload.folder;
    // Only the owner may enter the folder. The guide below is readable and writable for the owner
    // alone, and the service program is executable as well.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(read_text(payload.icon()),
              read_text(fs::path(SOURCE_DIR) / "assets" / "tessaly-mark.ico"));
    EXPECT_EQ(read_text(payload.guide()),
              read_text(fs::path(SOURCE_DIR) / "assets" / "JIANYING_BRIDGE_INSTALL.pdf"));
    EXPECT_EQ(fs::status(payload.guide()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(payload.service_program()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    Sandbox sandbox;
    // Runs the unpacked program for real, which shows that the carried file is complete and not
    // merely present.
    ChildProcess help(payload.service_program(), {"--help"}, {}, sandbox.path());
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.stdout_text().find("--config"), std::string::npos) << "the carried service runs";
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST(Payload, StaleFoldersOfEndedRunsAreRemovedAndNothingElse) {
  Sandbox temp;
  // The id of a process that has ended and been reaped.
  long ended = 0;
  {
    // Waiting for the child also collects it; an ended process that nobody has collected still
    // keeps its id.
    ChildProcess child("/bin/true", {}, {}, temp.path(), "ended");
    ASSERT_EQ(child.wait(), 0);
    ended = child.pid();
  }
  // The system may hand an id out again. If that has happened already, the folder below would not
  // be stale, so the test stops here.
  ASSERT_FALSE(process_exists(ended));
  const std::string stale = payload_folder_prefix(ended) + "abc123";
  // Named after the test's own process, which is running, so this folder counts as still in use.
  const std::string live = payload_folder_prefix(current_process_id()) + "abc123";
  fs::create_directories(temp / stale / "inside");
  write_text(temp / stale / "tsly-jianying-bridge", "x");
  fs::create_directories(temp / live);
  // The next three have to stay for different reasons: another prefix, no process id where one
  // belongs, and a plain file where a folder is expected.
  fs::create_directories(temp / ("other-" + std::to_string(ended)));
  fs::create_directories(temp / "tsly-installer-abc-x");
  write_text(temp / (payload_folder_prefix(ended) + "file"), "x");
  // A link of our naming to a folder whose content must survive.
  fs::create_directories(temp / "target");
  write_text(temp / "target" / "keep", "x");
  fs::create_directory_symlink(temp / "target", temp / (payload_folder_prefix(ended) + "link"));
  // A folder of another user.
  const std::string foreign = payload_folder_prefix(ended) + "foreign";
  fs::create_directories(temp / foreign);
  const bool can_give_away = ::chown((temp / foreign).c_str(), 65534, 65534) == 0;

  EXPECT_EQ(remove_stale_payload_folders(temp.path()), 1);
  EXPECT_FALSE(fs::exists(temp / stale));
  // The status of the link itself is asked for, so a removed link is noticed even though its
  // target still exists. The last name checks that the content behind the link was left alone.
  for (const std::string& kept :
       {live, "other-" + std::to_string(ended), std::string("tsly-installer-abc-x"),
        payload_folder_prefix(ended) + "file", payload_folder_prefix(ended) + "link",
        std::string("target/keep")}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(temp / kept))) << kept;
  }
  if (can_give_away) {
    EXPECT_TRUE(fs::exists(temp / foreign)) << "another user's folder";
  }
}

TEST(Payload, TheProgramRemovesItsFolderOnSigtermAndSigintAndStaleOnesAtStart) {
  InstallerSandbox sandbox(InstallerSandbox::Service::Stub);
  const fs::path temp = sandbox.box / "tmp";
  fs::create_directories(temp);
  auto env = sandbox.env();
  // The program unpacks into this folder, which belongs to the test alone, so folders of other
  // runs on the machine cannot be mistaken for it.
  env["TMPDIR"] = temp.string();
  env["QT_QPA_PLATFORM"] = "offscreen";
  // Finds the folder of one run by the process id in its name, or nothing while the program has
  // not created it yet.
  auto folder_of = [&](long pid) -> std::optional<fs::path> {
    for (const auto& entry : fs::directory_iterator(temp)) {
      if (entry.path().filename().string().rfind(payload_folder_prefix(pid), 0) == 0) {
        return entry.path();
      }
    }
    return std::nullopt;
  };
  // A run that is killed leaves its folder behind...
  fs::path killed_folder;
  {
    ChildProcess killed(SETTINGS_PROGRAM, {}, env, sandbox.box.path(), "killed");
    ASSERT_TRUE(wait_until([&] { return folder_of(killed.pid()).has_value(); }));
    killed_folder = *folder_of(killed.pid());
    // A process cannot catch SIGKILL, so this run has no chance to clean up after itself. An end
    // by a signal is reported as 128 plus its number, here 137.
    EXPECT_EQ(killed.stop(SIGKILL), 128 + SIGKILL);
  }
  ASSERT_TRUE(fs::exists(killed_folder));
  for (int signal : {SIGTERM, SIGINT}) {
    ChildProcess run(SETTINGS_PROGRAM, {"--configure"}, env, sandbox.box.path(), "run");
    // The old folder is checked as soon as the new one exists, so a start has to remove the stale
    // folders before it creates its own.
    ASSERT_TRUE(wait_until([&] { return folder_of(run.pid()).has_value(); }));
    const fs::path folder = *folder_of(run.pid());
    // ...which the next start removes.
    EXPECT_FALSE(fs::exists(killed_folder));
    // An exit code of 0 and not 128 plus the signal's number: the program takes the signal as a
    // request to quit and ends in the normal way, which is what removes the folder.
    EXPECT_EQ(run.stop(signal), 0) << run.stderr_text();
    EXPECT_FALSE(fs::exists(folder)) << signal;
  }
}

}  // namespace
}  // namespace tsly::test
