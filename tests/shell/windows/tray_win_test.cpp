// The notification-area icon under Wine on a headless X server, whose
// Explorer serves the notification area: the icon is driven with the
// messages the shell sends it, and its menu through the menu's own window.
#include "shell/windows/tray_win.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ardvale::shell {
namespace {

using namespace std::chrono_literals;

// Whether the shell knows an icon of `window` (it only modifies one it has).
bool iconExists(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kNotifyIconId;
  data.uFlags = NIF_TIP;
  wcsncpy(data.szTip, L"probe", std::size(data.szTip) - 1);
  return Shell_NotifyIconW(NIM_MODIFY, &data);
}

bool classRegistered() {
  WNDCLASSEXW info{};
  info.cbSize = sizeof info;
  return GetClassInfoExW(GetModuleHandleW(nullptr), kNotifyIconClass, &info);
}

template <class Condition>
bool eventually(Condition condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (condition()) return true;
  }
  return condition();
}

void click(HWND window, UINT mouseMessage) {
  ASSERT_TRUE(PostMessageW(window, kNotifyCallbackMessage, kNotifyIconId, mouseMessage));
}

class NotifyIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = notifyIcon::start([this] { ran("show"); }, [this] { ran("quit"); });
    ASSERT_TRUE(started) << started.error().message();
    icon_ = std::move(*started);
    window_ = icon_->window();
    ASSERT_TRUE(window_);
  }

  // Waits until `count` actions have run and returns them all, in order.
  std::vector<std::string> runs(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 20s, [&] { return runs_.size() >= count; });
    return runs_;
  }

  DWORD actionThread() {
    std::lock_guard lock(mu_);
    return actionThread_;
  }

  // Held by the test until it lets `show` return.
  std::shared_future<void> holdShow_;
  std::unique_ptr<notifyIcon> icon_;
  HWND window_ = nullptr;

 private:
  void ran(std::string name) {
    {
      std::lock_guard lock(mu_);
      runs_.push_back(std::move(name));
      actionThread_ = GetCurrentThreadId();
    }
    changed_.notify_all();
    if (holdShow_.valid()) holdShow_.wait();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> runs_;
  DWORD actionThread_ = 0;
};

TEST_F(NotifyIconTest, LivesInAHiddenWindowOfItsOwnUntilClosed) {
  EXPECT_TRUE(classRegistered());
  EXPECT_TRUE(IsWindow(window_));
  EXPECT_FALSE(IsWindowVisible(window_));
  EXPECT_NE(GetWindowThreadProcessId(window_, nullptr), GetCurrentThreadId());
  EXPECT_TRUE(iconExists(window_));

  icon_->close();
  EXPECT_FALSE(iconExists(window_));
  EXPECT_FALSE(IsWindow(window_));
  EXPECT_FALSE(classRegistered());
  EXPECT_EQ(icon_->window(), nullptr);
  icon_->close();

  // Everything released: the program could make its icon again.
  auto again = notifyIcon::start([] {}, [] {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(iconExists((*again)->window()));
}

TEST_F(NotifyIconTest, ASecondIconWhileOneLivesIsRefusedAndLeavesTheFirstAlone) {
  auto second = notifyIcon::start([] {}, [] {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "register notification-area window");
  EXPECT_TRUE(classRegistered());
  EXPECT_TRUE(iconExists(window_));
  click(window_, WM_LBUTTONUP);
  EXPECT_EQ(runs(1), std::vector<std::string>{"show"});
}

TEST_F(NotifyIconTest, OnlyALeftButtonUpShowsTheWindowAwayFromTheIconsThread) {
  for (UINT ignored :
       {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_LBUTTONDBLCLK, WM_CONTEXTMENU}) {
    click(window_, ignored);
  }
  click(window_, WM_LBUTTONUP);
  // Messages are handled in order: once the show has run, the others had
  // their turn before it.
  EXPECT_EQ(runs(1), std::vector<std::string>{"show"});
  DWORD iconThread = GetWindowThreadProcessId(window_, nullptr);
  EXPECT_NE(actionThread(), iconThread);
  EXPECT_NE(actionThread(), GetCurrentThreadId());

  // A double click's second button-up shows it again.
  click(window_, WM_LBUTTONUP);
  EXPECT_EQ(runs(2), (std::vector<std::string>{"show", "show"}));
}

TEST_F(NotifyIconTest, RightButtonUpOpensTheMenuWhoseChoiceRuns) {
  struct choice {
    const char* what;
    std::vector<WPARAM> keys;
    const char* runs;  // nullptr: none
  };
  const choice choices[] = {
      {"dismissed", {VK_ESCAPE}, nullptr},
      {"first item", {VK_DOWN, VK_RETURN}, "show"},
      {"second item", {VK_DOWN, VK_DOWN, VK_RETURN}, "quit"},
  };
  std::vector<std::string> expected;
  for (const choice& c : choices) {
    SCOPED_TRACE(c.what);
    click(window_, WM_RBUTTONUP);
    HWND menuWindow = nullptr;
    ASSERT_TRUE(eventually([&] {
      menuWindow = FindWindowW(L"#32768", nullptr);
      return menuWindow && IsWindowVisible(menuWindow);
    }));
    auto menu = reinterpret_cast<HMENU>(SendMessageW(menuWindow, MN_GETHMENU, 0, 0));
    ASSERT_TRUE(menu);
    ASSERT_EQ(GetMenuItemCount(menu), 2);
    const std::pair<UINT, std::wstring> items[] = {{kShowCommand, L"Show Ardvale Companion"},
                                                   {kQuitCommand, L"Quit"}};
    for (int i = 0; i < 2; ++i) {
      wchar_t text[64] = {};
      GetMenuStringW(menu, i, text, std::size(text), MF_BYPOSITION);
      EXPECT_EQ(GetMenuItemID(menu, i), items[i].first);
      EXPECT_EQ(text, items[i].second);
    }
    for (WPARAM key : c.keys) PostMessageW(menuWindow, WM_KEYDOWN, key, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(menuWindow); }));

    // A left click after it: its show runs after whatever the menu chose.
    click(window_, WM_LBUTTONUP);
    if (c.runs) expected.push_back(c.runs);
    expected.push_back("show");
    EXPECT_EQ(runs(expected.size()), expected);
  }
}

TEST_F(NotifyIconTest, IsAddedAgainWhenExplorerStartsAgain) {
  // A new Explorer has an empty notification area.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kNotifyIconId;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(iconExists(window_));

  // What Explorer tells every top-level window when it has started.
  PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(eventually([&] { return iconExists(window_); }));
}

// Explorer still starting at sign-in: the shell refuses the icon while
// `refusing` holds; every call is counted.
struct startingExplorer {
  std::atomic<int> adds = 0;
  std::atomic<int> refusals = 0;
  std::atomic<bool> refusing = true;
  notifyIconOptions options(int retries) {
    notifyIconOptions o;
    o.retryEvery = 50ms;
    o.retries = retries;
    o.notify = [this](DWORD what, PNOTIFYICONDATAW data) -> BOOL {
      if (what != NIM_ADD) return Shell_NotifyIconW(what, data);
      ++adds;
      if (refusing.load()) {
        ++refusals;
        return FALSE;
      }
      return Shell_NotifyIconW(what, data);
    };
    return o;
  }
};

TEST(NotifyIconAtSignIn, AFailedAddIsTriedAgainUntilTheIconIsThere) {
  startingExplorer shell;
  std::atomic<int> appeared = 0;
  auto icon = notifyIcon::start([] {}, [] {}, [&] { ++appeared; }, shell.options(20));
  ASSERT_TRUE(icon) << icon.error().message();
  ASSERT_TRUE((*icon)->window()) << "the hidden window lives on while the icon is missing";
  EXPECT_FALSE((*icon)->present());
  EXPECT_TRUE(eventually([&] { return shell.adds.load() >= 3; }));
  shell.refusing = false;
  EXPECT_TRUE(eventually([&] { return (*icon)->present(); }));
  EXPECT_TRUE(iconExists((*icon)->window()));
  EXPECT_TRUE(eventually([&] { return appeared.load() == 1; }));
  const int adds = shell.adds.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(shell.adds.load(), adds) << "no more tries once the icon is there";
}

TEST(NotifyIconAtSignIn, ExplorerStartingAfterTheTriesRanOutAddsIt) {
  startingExplorer shell;
  std::atomic<int> appeared = 0;
  auto icon = notifyIcon::start([] {}, [] {}, [&] { ++appeared; }, shell.options(2));
  ASSERT_TRUE(icon) << icon.error().message();
  EXPECT_TRUE(eventually([&] { return shell.adds.load() == 3; }));  // the first and two more
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(shell.adds.load(), 3) << "the tries stop after their count";
  EXPECT_FALSE((*icon)->present());

  shell.refusing = false;
  PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(eventually([&] { return (*icon)->present(); }));
  EXPECT_TRUE(iconExists((*icon)->window()));
  EXPECT_TRUE(eventually([&] { return appeared.load() == 1; }));
}

TEST_F(NotifyIconTest, CloseLetsTheRunningActionFinishAndDropsTheRest) {
  std::promise<void> release;
  holdShow_ = release.get_future().share();
  click(window_, WM_LBUTTONUP);
  click(window_, WM_LBUTTONUP);
  ASSERT_EQ(runs(1).size(), 1u);  // the first show is running, the second waits

  std::atomic<bool> closed = false;
  std::thread closer([&] {
    icon_->close();
    closed = true;
  });
  // The window goes when the close message is handled, after both clicks.
  EXPECT_TRUE(eventually([&] { return !IsWindow(window_); }));
  EXPECT_FALSE(closed.load());
  release.set_value();
  closer.join();

  EXPECT_EQ(runs(1), std::vector<std::string>{"show"});
  EXPECT_FALSE(iconExists(window_));
}

}  // namespace
}  // namespace ardvale::shell
