#include "base/settings_path.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace wpk {
namespace fs = std::filesystem;

namespace {

std::string EnvValue(const char* aName) {
  const char* v = std::getenv(aName);
  return v ? std::string(v) : std::string();
}

std::string ConfigFolder() {
  // Only an absolute XDG_CONFIG_HOME counts; a relative one is to be ignored.
  const std::string xdg = EnvValue("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = EnvValue("HOME");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return home + "/.config";
}

bool IsWritableFolder(const fs::path& aFolder) {
  return !aFolder.empty() && ::access(aFolder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

std::string wpkExecutableFileName() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string wpkSettingsFileBeside(const std::string& aExecutable) {
  fs::path p(aExecutable);
  p.replace_extension(".ini");
  return p.string();
}

std::string wpkSettingsFileFor(const std::string& aExecutable) {
  const fs::path beside(wpkSettingsFileBeside(aExecutable));
  fs::path folder = beside.parent_path();
  if (folder.empty()) folder = ".";
  // An installed program (in a "bin" folder) keeps its settings with the
  // user's configuration even where it could write beside itself (root, a
  // prefix in the home folder): the file holds that user's API key.
  if (folder.filename() != "bin" && IsWritableFolder(folder)) return beside.string();

  const fs::path config(ConfigFolder());
  std::error_code ec;
  if (!fs::exists(config, ec)) {
    fs::create_directories(config, ec);
    if (!ec) fs::permissions(config, fs::perms::owner_all, ec);
  }
  return (config / beside.filename()).string();
}

std::string wpkSettingsFileName() {
  const std::string given = EnvValue("WPK_SETTINGS_FILE");
  if (!given.empty()) return given;
  return wpkSettingsFileFor(wpkExecutableFileName());
}

}  // namespace wpk
