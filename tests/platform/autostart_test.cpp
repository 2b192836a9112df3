/*
 * Checks how the program registers itself to start at sign-in, as a desktop entry file and as
 * arguments for reg on Windows. Each form has a reader here, parseExec and
 * parseWindowsCommandLine, that undoes the quoting by the receiving side's rules, so tests can
 * quote a value, read it back and expect it unchanged. The Autostart tests call setAutostart and
 * look at what it leaves under a test config folder. The Error it returns is true on failure, so
 * ASSERT_FALSE there means success.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/autostart_command.h"
#include "platform/desktop_entry.h"
#include "platform/test_config_home.h"

namespace ardvale::platform {
namespace {

namespace fs = std::filesystem;
using testing::TestConfigHome;

// Reads an Exec= value the way a desktop reads it: first the escapes of a
// string value, then the quoting of arguments, then "%%" as "%". nullopt for
// anything the rules do not allow.
std::optional<std::vector<std::string>> parseExec(std::string_view value) {
  // The escapes are undone over the whole value before any quote is looked at. The text "/a
  // b/\\$x\\\\y%%" becomes "/a b/\$x\\y%%" here, unquoting gives /a b/$x\y%%, and the percent pass
  // gives /a b/$x\y%.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's':
        unescaped += ' ';
        break;
      case 'n':
        unescaped += '\n';
        break;
      case 't':
        unescaped += '\t';
        break;
      case 'r':
        unescaped += '\r';
        break;
      case '\\':
        unescaped += '\\';
        break;
      default:
        return std::nullopt;
    }
  }
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < unescaped.size()) {
    if (unescaped[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (unescaped[i] == '"') {
      // Starts behind the opening quote and breaks on the closing one, which the ++i after the
      // loop steps over. A pair of quotes with nothing inside still adds an empty argument.
      for (++i;; ++i) {
        if (i == unescaped.size()) return std::nullopt;  // unterminated
        char c = unescaped[i];
        if (c == '"') break;
        if (c == '\\') {
          if (++i == unescaped.size()) return std::nullopt;
          c = unescaped[i];
          if (c != '"' && c != '`' && c != '$' && c != '\\') return std::nullopt;
        } else if (c == '`' || c == '$') {
          return std::nullopt;  // must be escaped inside quotes
        }
        arg += c;
      }
      ++i;
    } else {
      for (; i < unescaped.size() && unescaped[i] != ' '; ++i) {
        if (std::string_view("\t\n\"'\\><~|&;$*?#()`").find(unescaped[i]) != std::string::npos) {
          return std::nullopt;  // reserved characters only inside quotes
        }
        arg += unescaped[i];
      }
    }
    // Quotes do not protect percent signs, so they are handled last, on each finished argument.
    // "100%% sure" gives "100% sure", while a single "%", at the end or as in "%f", is refused.
    std::string plain;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] == '%') {
        if (k + 1 == arg.size() || arg[k + 1] != '%') return std::nullopt;  // a field code
        ++k;
      }
      plain += arg[k];
    }
    args.push_back(plain);
  }
  return args;
}

// Gives the first Exec= value still escaped, as parseExec needs it. A raw newline in a path would
// cut the value short here and fail the comparison.
std::optional<std::string> execLine(const std::string& entry) {
  std::istringstream in(entry);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Exec=")) return line.substr(5);
  }
  return std::nullopt;
}

TEST(DesktopEntry, ProgramPathsComeBackWhole) {
  const std::string paths[] = {
      "/usr/bin/ardvale-companion",
      "/opt/My Apps/Ardvale Companion/ardvale companion",
      "/home/o'neil/\"quoted\" dir/ardvale",
      "/tmp/$HOME/`id`/$(id)/ardvale",
      "/tmp/back\\slash\\\\/ardvale\\",
      "/tmp/100% sure/%f %U/ardvale",
      "/tmp/tab\there/new\nline/cr\r/ardvale",
      "/tmp/ünïcødé ☃/ardvale;|&<>*?#~",
  };
  for (const auto& path : paths) {
    auto entry = autostartEntryText(path);
    ASSERT_TRUE(entry) << path;
    EXPECT_TRUE(entry->starts_with("[Desktop Entry]\nType=Application\nName=Ardvale Companion\n"));
    // Four lines whatever the path: a newline inside the path has to be written as an escape, or
    // it would count as a fifth.
    EXPECT_EQ(std::count(entry->begin(), entry->end(), '\n'), 4) << *entry;
    auto exec = execLine(*entry);
    ASSERT_TRUE(exec) << *entry;
    auto args = parseExec(*exec);
    ASSERT_TRUE(args) << *exec;
    EXPECT_EQ(*args, std::vector<std::string>{path}) << *exec;
  }
}

TEST(DesktopEntry, EscapesAsTheEntryFormatWritesThem) {
  // A literal backslash takes four, a dollar sign "\\$".
  EXPECT_EQ(desktopEntryExecQuote("/a b/$x\\y%"), R"("/a b/\\$x\\\\y%%")");
  // 0x01 has no escape among those parseExec knows, and the path is refused rather than altered.
  // The literal is split because "\x01b" would take the b as another hex digit.
  auto bad = desktopEntryExecQuote(
      "/tmp/a\x01"
      "b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the program's path has a control character");
}

// A program upgraded while it runs reads "… (deleted)" from /proc/self/exe;
// the entry must name the file that will be there at the next sign-in.
TEST(DesktopEntry, ProgramPathForSignInNeverNamesADeletedFile) {
  struct Case {
    std::string running;
    std::set<std::string> runningFile;  // the running program's own file, if found by name
    std::set<std::string> files;        // other files that exist
    std::string want;                   // empty: an error
  };
  const std::string bin = "/usr/bin/ardvale-companion";
  // A path without the suffix is taken as it is, though neither lookup knows it. With the suffix,
  // a running file that really has that name keeps it; otherwise one suffix is cut off and the
  // rest must exist, so "/opt/a (deleted) (deleted)" gives "/opt/a (deleted)". A suffix alone
  // leaves an empty path, an error even when the lookup finds it.
  const Case cases[] = {
      {bin, {}, {}, bin},
      {bin + " (deleted)", {}, {bin}, bin},
      {bin + " (deleted)", {}, {}, ""},
      {"/opt/odd name (deleted)", {"/opt/odd name (deleted)"}, {}, "/opt/odd name (deleted)"},
      {"/opt/a (deleted) (deleted)", {}, {"/opt/a (deleted)"}, "/opt/a (deleted)"},
      {" (deleted)", {}, {""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running);
    auto path = programPathForSignIn(
        c.running, [&](const std::string& p) { return c.runningFile.contains(p); },
        [&](const std::string& p) { return c.files.contains(p); });
    if (!c.want.empty()) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(*path, c.want);
      continue;
    }
    ASSERT_FALSE(path) << *path;
    EXPECT_TRUE(path.error().message().starts_with("this program's file "))
        << path.error().message();
    EXPECT_NE(path.error().message().find("was removed while it runs"), std::string::npos);
  }
}

class Autostart : public ::testing::Test {
 protected:
  fs::path folder() const { return home_.root() / "config" / "autostart"; }
  fs::path entry() const { return folder() / kAutostartEntryName; }
  // directory_iterator throws when the folder is missing, so the folder must exist before this is
  // called. The order of names is unspecified, which is no matter while tests expect one at most.
  std::vector<std::string> folderNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename());
    return names;
  }

  TestConfigHome home_;
};

TEST_F(Autostart, OnTwiceLeavesOneOwnerOnlyEntryForThisProgram) {
  // The second call finds the entry in place and has to replace it. A single name in the folder
  // afterwards also shows that no temporary file stays behind.
  ASSERT_FALSE(setAutostart(true));
  ASSERT_FALSE(setAutostart(true));
  EXPECT_EQ(folderNames(), std::vector<std::string>{kAutostartEntryName});
  EXPECT_EQ(testing::modeOf(entry()), 0600u);
  EXPECT_EQ(testing::modeOf(folder()), 0700u);
  auto exec = execLine(TestConfigHome::read(entry()));
  ASSERT_TRUE(exec);
  EXPECT_EQ(parseExec(*exec),
            std::vector<std::string>{fs::read_symlink("/proc/self/exe").native()});

  ASSERT_FALSE(setAutostart(false));
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(Autostart, OffWithoutAnEntryIsSuccess) {
  EXPECT_FALSE(setAutostart(false));  // no autostart folder at all
  fs::create_directories(folder());
  EXPECT_FALSE(setAutostart(false));
  EXPECT_TRUE(folderNames().empty());
}

TEST_F(Autostart, AFolderThatCannotTakeTheEntryGivesTheErrorAndWritesNothing) {
  const std::string prefix = "the desktop could not update the startup preference: ";
  // The autostart folder's name is taken by a file.
  TestConfigHome::write(folder(), "not a folder");
  Error err = setAutostart(true);
  EXPECT_TRUE(err.message().starts_with(prefix)) << err.message();
  EXPECT_EQ(TestConfigHome::read(folder()), "not a folder");
  fs::remove(folder());

  // The entry's name is taken by a folder that is not empty: neither
  // writing nor removing can succeed, and no stray file is left.
  fs::create_directories(entry() / "inside");
  err = setAutostart(true);
  EXPECT_TRUE(err.message().starts_with(prefix)) << err.message();
  EXPECT_EQ(folderNames(), std::vector<std::string>{kAutostartEntryName});
  err = setAutostart(false);
  EXPECT_TRUE(err.message().starts_with(prefix)) << err.message();
  fs::remove_all(entry());

  if (::geteuid() != 0) {  // root writes into read-only folders
    // The folder can still be listed but takes no new files. Its rights come back right after the
    // call, before any check, so the folder is usable again whatever the outcome.
    fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
    err = setAutostart(true);
    fs::permissions(folder(), fs::perms::owner_all);
    EXPECT_TRUE(err.message().starts_with(prefix)) << err.message();
    EXPECT_TRUE(folderNames().empty());
  }
}

// Reads a command line the way the Microsoft C runtime does
// (CommandLineToArgvW): 2n backslashes before a quote give n and toggle
// quoting, 2n+1 give n and a literal quote, other backslashes are literal.
std::vector<std::string> parseWindowsCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::string arg;
  // inArg is kept apart from arg being empty: a quote sets it without adding a character, so a
  // bare pair of quotes gives an empty argument instead of vanishing.
  bool inArg = false, quoted = false;
  for (std::size_t i = 0; i < line.size();) {
    char c = line[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (inArg) args.push_back(arg), arg.clear(), inArg = false;
      ++i;
      continue;
    }
    inArg = true;
    if (c == '\\') {
      std::size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      // After an even run the quote stays in place and the next turn toggles on it; after an odd
      // run it is taken here as a character. In "a\\\"b" the run is 3, which gives one backslash
      // and a quote: a\"b.
      if (i < line.size() && line[i] == '"') {
        arg.append(n / 2, '\\');
        if (n % 2) arg += '"', ++i;
      } else {
        arg.append(n, '\\');
      }
    } else if (c == '"') {
      quoted = !quoted;
      ++i;
    } else {
      arg += c, ++i;
    }
  }
  if (inArg) args.push_back(arg);
  return args;
}

TEST(RegCommand, ArgumentsForBothDirections) {
  const std::string path = "C:\\Program Files\\Ardvale\\Ardvale Companion.exe";
  struct Case {
    bool enabled;
    std::vector<std::string> args;
    std::string line;
  };
  // The path has its own double quotes inside the argument, so they end up in the registry value
  // and Windows starts the path whole despite its blanks. On the command line they become \"
  // within an outer pair. Deleting needs no path, and /f keeps reg from asking for confirmation.
  const Case cases[] = {
      {true,
       {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "Ardvale Companion",
        "/t", "REG_SZ", "/d", "\"" + path + "\"", "/f"},
       R"(add HKCU\Software\Microsoft\Windows\CurrentVersion\Run /v "Ardvale Companion" /t REG_SZ )"
       R"(/d "\"C:\Program Files\Ardvale\Ardvale Companion.exe\"" /f)"},
      {false,
       {"delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
        "Ardvale Companion", "/f"},
       R"(delete HKCU\Software\Microsoft\Windows\CurrentVersion\Run /v "Ardvale Companion" /f)"},
  };
  for (const auto& c : cases) {
    auto args = regArguments(c.enabled, path);
    EXPECT_EQ(args, c.args);
    EXPECT_EQ(windowsCommandLine(args), c.line);
    EXPECT_EQ(parseWindowsCommandLine(c.line), c.args);
  }
}

TEST(RegCommand, QuotingCarriesEveryArgumentWhole) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // Quotes are added when an argument is empty or has a blank, a tab or a quote. A run of n
  // backslashes before a quote is written as 2n + 1, so one becomes three in a\"b. A run at the
  // end of a quoted argument is doubled, or it would escape the closing quote.
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"(a\b)"},  // backslashes alone stay literal
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},  // trailing run doubled
      {"tab\there", "\"tab\there\""},
      {R"("C:\My Dir\x.exe")", R"("\"C:\My Dir\x.exe\"")"},
  };
  std::vector<std::string> all;
  for (const auto& c : cases) {
    EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << c.arg;
    all.push_back(c.arg);
  }
  // Joining them tests the neighbours too: a lost empty argument or an escaped closing quote would
  // shift or merge what follows.
  EXPECT_EQ(parseWindowsCommandLine(windowsCommandLine(all)), all);
}

}  // namespace
}  // namespace ardvale::platform
