// Start with the OS: the exact entry texts of the three systems, the desktop
// entry's Exec= quoting, and registering/removing through the file-based
// mechanisms in private folders (the packaged and the development build).
#include "shell/autostart.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/platform.hpp"

#include "support/files.hpp"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;

// Each call gives a new directory with this file's prefix, and every test removes its own.
fs::path make_temp_dir() { return testing::make_temp_dir("ostrel-autostart"); }
using testing::read_bytes;

// Looks names up only in the given map, so no test depends on the real environment. An absent name
// gives nullopt, while a name set to an empty string returns that empty string.
EnvFn fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The path contains a space, so every writer has to keep it as one argument.
const fs::path kSpacedExe = "/opt/Varnel Companion/bin/ostrel-companion";

TEST(AutostartTexts, DesktopEntryQuotesAPathWithSpaces) {
  // The Exec line quotes the executable because of its space and leaves --autostart bare.
  EXPECT_EQ(desktop_entry(launch_command(kSpacedExe)),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=FPV Sim Controller Companion\n"
            "Exec=\"/opt/Varnel Companion/bin/ostrel-companion\" --autostart\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartTexts, DesktopExecArgumentQuoting) {
  struct Case {
    const char* arg;
    const char* written;
  };
  // Plain arguments stay bare. An empty one, or one holding a space, an apostrophe, a semicolon or
  // a tilde, is wrapped in double quotes.
  const Case cases[] = {
      {"/usr/bin/ostrel-companion", "/usr/bin/ostrel-companion"},
      {"--autostart", "--autostart"},
      {"", "\"\""},
      {"/a b", "\"/a b\""},
      {"/it's", "\"/it's\""},
      {"/a;b", "\"/a;b\""},
      {"/~x", "\"/~x\""},
      // Inside quotes ", `, $ and \ take a backslash; the value's own escaping
      // then doubles every backslash, so a literal backslash is four.
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$b", "\"/a\\\\$b\""},
      {"/a`b", "\"/a\\\\`b\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      // A percent sign is doubled so it is not a field code; it needs no quotes.
      {"/100%", "/100%%"},
      {"/a b%", "\"/a b%%\""},
      // Control characters are written as the value escapes.
      {"/a\tb", "\"/a\\tb\""},
      {"/a\nb", "\"/a\\nb\""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.written) << c.arg;
}

TEST(AutostartTexts, LaunchAgentPropertyList) {
  // An ampersand in the path is written as &amp; inside the string element.
  EXPECT_EQ(launch_agent_plist(launch_command("/Applications/Varnel & Co.app/Contents/MacOS/"
                                              "ostrel-companion")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "  <key>Label</key><string>com.tamsir.ostrel-companion</string>\n"
            "  <key>ProgramArguments</key><array>\n"
            "    <string>/Applications/Varnel &amp; Co.app/Contents/MacOS/ostrel-companion"
            "</string>\n"
            "    <string>--autostart</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "</dict></plist>\n");
  // Angle brackets in an argument are escaped as well, so an argument can never appear as markup.
  EXPECT_EQ(launch_agent_plist({"<a>"}).find("<string><a></string>"), std::string::npos);
  EXPECT_NE(launch_agent_plist({"<a>"}).find("<string>&lt;a&gt;</string>"), std::string::npos);
}

TEST(AutostartTexts, WindowsRunValueKeepsAPathWithSpacesOneArgument) {
  // Every argument is quoted here, even one without a space.
  EXPECT_EQ(windows_run_value(
                {"C:\\Program Files\\Varnel Companion\\ostrel-companion.exe", "--autostart"}),
            "\"C:\\Program Files\\Varnel Companion\\ostrel-companion.exe\" \"--autostart\"");
}

TEST(AutostartTexts, RefusalMessageSaysWhyAndWhatToDo) {
  // The refusal names the executable by its file name in parentheses, not by the full path.
  std::string m = autostart_refusal_message("/home/me/build/ostrel-companion");
  for (const char* part : {"only available in the installed build", "(ostrel-companion)",
                           "firewall prompt", "every login", "startup item nobody can identify",
                           "install the packaged build", "launch the companion from a shell"}) {
    EXPECT_NE(m.find(part), std::string::npos) << part << "\n" << m;
  }
}

// XDG_CONFIG_HOME points into the temporary directory, so the entry lands under
// dir_/cfg/autostart.
class XdgAutostart : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  EnvFn env() const {
    return fake_env({{"XDG_CONFIG_HOME", (dir_ / "cfg").string()}, {"HOME", dir_.string()}});
  }
  fs::path entry() const { return dir_ / "cfg" / "autostart" / "ostrel-companion.desktop"; }
  fs::path dir_;
};

TEST_F(XdgAutostart, PackagedBuildRegistersOnceAndRemoves) {
  auto m = xdg_autostart(env());
  // Before anything is registered, enabled() is false.
  EXPECT_EQ(m->backend_name(), "XDG autostart entry");
  EXPECT_FALSE(m->enabled());

  for (int i = 0; i < 2; ++i) {  // registering twice leaves one entry
    AutostartResult r = set_autostart(true, *m, /*packaged=*/true, kSpacedExe);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "start with session: on");
  }
  EXPECT_TRUE(m->enabled());
  // The file holds exactly the desktop entry text for the launch command.
  EXPECT_EQ(read_bytes(entry()), desktop_entry(launch_command(kSpacedExe)));
  int files = 0;
  // Counting the folder's files shows that the second registration overwrote the first rather than
  // adding another.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(entry().parent_path())) ++files;
  EXPECT_EQ(files, 1);

  // Deleted behind the program's back: read from the system, not remembered.
  fs::remove(entry());
  EXPECT_FALSE(m->enabled());

  for (int i = 0; i < 2; ++i) {  // removing with nothing registered is success
    AutostartResult r = set_autostart(false, *m, true, kSpacedExe);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "start with session: off");
  }
}

TEST_F(XdgAutostart, DevelopmentBuildRefusesToRegisterButMayRemove) {
  auto m = xdg_autostart(env());
  // A development build refuses before touching the disk: not even the autostart folder is
  // created.
  AutostartResult refused = set_autostart(true, *m, /*packaged=*/false, kSpacedExe);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, autostart_refusal_message(kSpacedExe));
  EXPECT_FALSE(fs::exists(entry().parent_path()));

  // An entry an earlier packaged build made.
  ASSERT_TRUE(set_autostart(true, *m, true, kSpacedExe).ok);
  AutostartResult removed = set_autostart(false, *m, false, kSpacedExe);
  EXPECT_TRUE(removed.ok);
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(XdgAutostart, OperatingSystemErrorsAnswerFalseAndKeepTheEntry) {
  // The autostart folder cannot be made: a file stands in its place.
  fs::create_directories(dir_ / "cfg");
  // A plain file named autostart makes folder creation fail. The error comes back as a false
  // result with a fixed prefix, not as an exception.
  std::ofstream(dir_ / "cfg" / "autostart") << "in the way";
  auto m = xdg_autostart(env());
  AutostartResult r = set_autostart(true, *m, true, kSpacedExe);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("could not change start-with-OS: ", 0), 0u) << r.message;

  // The entry cannot be removed (a non-empty folder by that name): it stays.
  fs::remove(dir_ / "cfg" / "autostart");
  // A non-empty folder at the entry path cannot be removed, so removal answers false and enabled()
  // still finds something there.
  fs::create_directories(entry() / "inside");
  AutostartResult removal = set_autostart(false, *m, true, kSpacedExe);
  EXPECT_FALSE(removal.ok);
  EXPECT_EQ(removal.message.rfind("could not change start-with-OS: ", 0), 0u) << removal.message;
  EXPECT_TRUE(m->enabled());
}

TEST(AutostartPaths, XdgFallsBackToHomeConfigWhenEmpty) {
  // An empty XDG_CONFIG_HOME counts as unset, falling back to HOME/.config.
  EXPECT_EQ(xdg_autostart_path(fake_env({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})),
            fs::path("/h/.config/autostart/ostrel-companion.desktop"));
  EXPECT_EQ(xdg_autostart_path(fake_env({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})),
            fs::path("/x/autostart/ostrel-companion.desktop"));
  EXPECT_EQ(launch_agent_path(fake_env({{"HOME", "/Users/p"}})),
            fs::path("/Users/p/Library/LaunchAgents/com.tamsir.ostrel-companion.plist"));
}

TEST(LaunchAgentAutostart, WritesAndRemovesThePropertyList) {
  fs::path home = make_temp_dir();
  // The LaunchAgent mechanism writes its plist under HOME/Library/LaunchAgents, and its messages
  // say macos where XDG says session.
  auto m = launch_agent_autostart(fake_env({{"HOME", home.string()}}));
  EXPECT_EQ(m->backend_name(), "LaunchAgent");
  AutostartResult on = set_autostart(true, *m, true, "/Applications/V.app/ostrel-companion");
  EXPECT_TRUE(on.ok);
  EXPECT_EQ(on.message, "start with macos: on");
  EXPECT_EQ(read_bytes(home / "Library/LaunchAgents/com.tamsir.ostrel-companion.plist"),
            launch_agent_plist(launch_command("/Applications/V.app/ostrel-companion")));
  AutostartResult off = set_autostart(false, *m, true, "/Applications/V.app/ostrel-companion");
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(off.message, "start with macos: off");
  EXPECT_FALSE(m->enabled());
  fs::remove_all(home);
}

// The real entry points of this (development) build, on a private
// XDG_CONFIG_HOME.
TEST(SystemAutostart, ThisDevelopmentBuildRefusesAndRemoves) {
  // Skipped in a packaged build, because there set_autostart(true) would really register.
  if (is_packaged_build()) GTEST_SKIP() << "a packaged build registers for real";
  fs::path dir = make_temp_dir();
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The previous value, including whether it was unset, is kept so the process environment can be
  // put back at the end.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

  // These entry points read the real environment, so the private XDG_CONFIG_HOME set above decides
  // where they look.
  EXPECT_EQ(autostart_backend(), "XDG autostart entry");
  AutostartResult refused = set_autostart(true);
  EXPECT_FALSE(refused.ok);
  // The refusal names this test binary's own file name.
  EXPECT_NE(refused.message.find("(" + own_executable().filename().string() + ")"),
            std::string::npos)
      << refused.message;
  EXPECT_FALSE(autostart_enabled());

  fs::create_directories(dir / "autostart");
  // Even a bare header-only entry counts as enabled, so the file being present is enough.
  std::ofstream(dir / "autostart" / "ostrel-companion.desktop") << "[Desktop Entry]\n";
  EXPECT_TRUE(autostart_enabled());
  AutostartResult removed = set_autostart(false);
  EXPECT_TRUE(removed.ok);
  // Removing under the session backend reports the session wording.
  EXPECT_EQ(removed.message, "start with session: off");
  EXPECT_FALSE(autostart_enabled());

  // Restores or clears the variable so that later tests in the process see the original
  // environment.
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::shell
