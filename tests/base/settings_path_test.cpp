#include "base/settings_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_folder.h"

namespace wpk {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempFolder;

TEST(SettingsPath, ExtensionOfTheExecutableBecomesIni) {
  const struct {
    const char* exe;
    const char* ini;
  } cases[] = {{"/opt/wpk/wpkOpenAI_RealTime", "/opt/wpk/wpkOpenAI_RealTime.ini"},
               {"/opt/wpk/wpkOpenAI_RealTime.exe", "/opt/wpk/wpkOpenAI_RealTime.ini"},
               {"/opt/wpk.d/prog", "/opt/wpk.d/prog.ini"},
               {"/opt/wpk/prog.tar.gz", "/opt/wpk/prog.tar.ini"}};
  for (const auto& c : cases) EXPECT_EQ(wpkSettingsFileBeside(c.exe), c.ini) << c.exe;
}

TEST(SettingsPath, WritableFolderKeepsTheFileBesideTheExecutable) {
  TempFolder folder;
  const std::string exe = folder.File("wpkOpenAI_RealTime");
  EXPECT_EQ(wpkSettingsFileFor(exe), exe + ".ini");
}

TEST(SettingsPath, UnwritableFolderFallsBackToXdgConfigHome) {
  TempFolder config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.Path().string());
  // A folder that does not exist is not writable, whoever runs the test.
  EXPECT_EQ(wpkSettingsFileFor("/nonexistent-wpk-folder/bin/wpkOpenAI_RealTime"),
            config.File("wpkOpenAI_RealTime.ini"));

  // An installed program lies in a "bin" folder: its settings are the
  // user's, even where the folder is writable.
  std::filesystem::create_directories(config.Path() / "prefix" / "bin");
  EXPECT_EQ(wpkSettingsFileFor((config.Path() / "prefix" / "bin" / "wpkOpenAI_RealTime").string()),
            config.File("wpkOpenAI_RealTime.ini"));

  if (::geteuid() != 0) {  // root writes everywhere, so only others see a read-only folder
    TempFolder readOnly;
    ASSERT_EQ(::chmod(readOnly.Path().c_str(), 0555), 0);
    EXPECT_EQ(wpkSettingsFileFor(readOnly.File("prog.bin")), config.File("prog.ini"));
  }
}

TEST(SettingsPath, WithoutXdgConfigHomeTheHomeConfigFolderIsUsedAndCreated) {
  TempFolder home;
  ScopedEnv homeEnv("HOME", home.Path().string());
  for (const std::optional<std::string>& xdg :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/ignored")}) {
    SCOPED_TRACE(xdg.value_or("(unset)"));
    ScopedEnv xdgEnv("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(wpkSettingsFileFor("/nonexistent-wpk-folder/wpkOpenAI_RealTime"),
              home.File(".config/wpkOpenAI_RealTime.ini"));
    EXPECT_TRUE(fs::is_directory(home.Path() / ".config"));
  }
  EXPECT_EQ(test::FileMode(home.File(".config")), 0700u);
}

TEST(SettingsPath, EnvironmentVariableNamesTheFile) {
  {
    ScopedEnv given("WPK_SETTINGS_FILE", std::string("/tmp/somewhere/else.ini"));
    EXPECT_EQ(wpkSettingsFileName(), "/tmp/somewhere/else.ini");
  }
  ScopedEnv unset("WPK_SETTINGS_FILE", std::nullopt);
  const std::string exe = wpkExecutableFileName();
  EXPECT_EQ(fs::path(exe).filename(), "base_settings_path_test");
  EXPECT_EQ(wpkSettingsFileName(), wpkSettingsFileFor(exe));
}

}  // namespace
}  // namespace wpk
