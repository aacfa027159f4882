// Where the window keeps its settings file.
#pragma once

#include <string>

namespace wpk {

// Full path of the running executable (empty when it cannot be found).
std::string wpkExecutableFileName();

// aExecutable with its extension replaced by ".ini" (added when it has none):
// "/opt/wpk/wpkOpenAI_RealTime" -> "/opt/wpk/wpkOpenAI_RealTime.ini".
std::string wpkSettingsFileBeside(const std::string& aExecutable);

// The settings file of aExecutable: beside it when its folder is writable,
// else $XDG_CONFIG_HOME (else ~/.config) + "/" + the same file name.  The
// configuration folder is created (owner-only) when missing.
std::string wpkSettingsFileFor(const std::string& aExecutable);

// The settings file of this program: $WPK_SETTINGS_FILE when set and not
// empty, else wpkSettingsFileFor(wpkExecutableFileName()).
std::string wpkSettingsFileName();

}  // namespace wpk
