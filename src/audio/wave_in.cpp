#include "audio/wave_in.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace wpk {

std::string wpkWaveInFileFromEnvironment() {
  const char* v = std::getenv("WPK_AUDIO_INPUT");
  return v ? std::string(v) : std::string();
}

TwpkWaveInPace wpkWaveInPaceFromEnvironment() {
  const char* v = std::getenv("WPK_AUDIO_INPUT_PACE");
  std::string s = v ? v : "";
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "fast" ? wipFast : wipRealtime;
}

std::unique_ptr<TwpkWaveIn> wpkCreateWaveIn(const std::string& aInputFile, TwpkWaveInPace aPace,
                                           const std::string& aInputDevice) {
  std::string file = aInputFile.empty() ? wpkWaveInFileFromEnvironment() : aInputFile;
  if (!file.empty()) return wpkCreateWaveInFile(file, aPace);
  return wpkCreateWaveInDevice(aInputDevice);
}

}  // namespace wpk
