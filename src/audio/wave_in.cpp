#include "audio/wave_in.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace wpk {

namespace {

class THeldBackWaveIn : public TwpkWaveInWrapper {
public:
  THeldBackWaveIn(std::unique_ptr<TwpkWaveIn> aInner, std::function<bool()> aHoldBack)
      : TwpkWaveInWrapper(std::move(aInner)), FHoldBack(std::move(aHoldBack)) {}
  int64_t ReadableBytes() override { return FHoldBack() ? 0 : FInner->ReadableBytes(); }

private:
  std::function<bool()> FHoldBack;
};

}  // namespace

std::unique_ptr<TwpkWaveIn> wpkHoldBackWaveIn(std::unique_ptr<TwpkWaveIn> aInner,
                                             std::function<bool()> aHoldBack) {
  return std::make_unique<THeldBackWaveIn>(std::move(aInner), std::move(aHoldBack));
}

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
