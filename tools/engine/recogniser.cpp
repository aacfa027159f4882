#include "recogniser.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <filesystem>
#include <stdexcept>

namespace wpk::engine {

namespace {

// PocketSphinx logs every setting and every utterance to stderr; the
// engine keeps its own log.
std::once_flag gQuietOnce;
std::mutex gInitLock;  // the library's global state is not made for parallel start-up

}  // namespace

TRecogniser::TRecogniser(const std::string& modelDir) {
  std::call_once(gQuietOnce, [] { err_set_logfp(nullptr); });
  namespace fs = std::filesystem;
  const fs::path dir(modelDir);
  const std::string hmm = (dir / "en-us").string();
  const std::string lm = (dir / "en-us.lm.bin").string();
  const std::string dict = (dir / "cmudict-en-us.dict").string();
  for (const auto& p : {hmm, lm, dict})
    if (!fs::exists(p)) throw std::runtime_error("model file missing: " + p);

  // Without the second (flat-lexicon) pass, ending an utterance takes tens
  // of milliseconds instead of a good part of a second: the transcript is
  // due right after the commit, and the tree search has already decoded
  // the audio while it was streamed.
  std::lock_guard<std::mutex> guard(gInitLock);
  FConfig = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                        "-dict", dict.c_str(), "-samprate", "16000", "-fwdflat", "no", nullptr);
  if (!FConfig) throw std::runtime_error("cannot configure the recogniser");
  FDecoder = ps_init(FConfig);
  if (!FDecoder) {
    cmd_ln_free_r(FConfig);
    throw std::runtime_error("cannot load the recogniser's model from " + modelDir);
  }
}

TRecogniser::~TRecogniser() {
  if (FInUtterance) ps_end_utt(FDecoder);
  ps_free(FDecoder);
  cmd_ln_free_r(FConfig);
}

void TRecogniser::Begin() {
  if (FInUtterance) ps_end_utt(FDecoder);
  if (ps_start_utt(FDecoder) < 0) throw std::runtime_error("the recogniser cannot start an utterance");
  FInUtterance = true;
}

void TRecogniser::Feed(const int16_t* samples, size_t count) {
  if (count == 0) return;
  if (ps_process_raw(FDecoder, samples, count, FALSE, FALSE) < 0)
    throw std::runtime_error("the recogniser rejected the audio");
}

std::string TRecogniser::Hypothesis() {
  int32 score = 0;
  const char* hyp = ps_get_hyp(FDecoder, &score);
  return hyp ? hyp : "";
}

std::string TRecogniser::End() {
  if (!FInUtterance) return {};
  FInUtterance = false;
  if (ps_end_utt(FDecoder) < 0) throw std::runtime_error("the recogniser cannot end the utterance");
  return Hypothesis();
}

TRecogniserPool::TRecogniserPool(std::string modelDir, size_t keepIdle)
    : FModelDir(std::move(modelDir)), FKeepIdle(keepIdle) {}

void TRecogniserPool::Preload() { Release(std::make_unique<TRecogniser>(FModelDir)); }

std::unique_ptr<TRecogniser> TRecogniserPool::Acquire() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FIdle.empty()) {
      auto r = std::move(FIdle.back());
      FIdle.pop_back();
      return r;
    }
  }
  return std::make_unique<TRecogniser>(FModelDir);
}

void TRecogniserPool::Release(std::unique_ptr<TRecogniser> recogniser) {
  if (!recogniser) return;
  std::lock_guard<std::mutex> guard(FLock);
  if (FIdle.size() < FKeepIdle) FIdle.push_back(std::move(recogniser));
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.emplace_back(text, start, i - start);
  }
  return words;
}

std::string TDeltaTracker::EmitUpTo(const std::vector<std::string>& words, size_t count) {
  // Only when what was passed on is still the start of `words`.
  if (count <= FEmittedWords.size() || words.size() < FEmittedWords.size()) return {};
  for (size_t i = 0; i < FEmittedWords.size(); ++i)
    if (words[i] != FEmittedWords[i]) return {};
  std::string delta;
  for (size_t i = FEmittedWords.size(); i < count; ++i) {
    if (!FEmitted.empty() || !delta.empty()) delta += ' ';
    delta += words[i];
    FEmittedWords.push_back(words[i]);
  }
  FEmitted += delta;
  return delta;
}

std::string TDeltaTracker::Update(const std::string& hypothesis) {
  std::vector<std::string> words = SplitWords(hypothesis);
  std::vector<int> age(words.size(), 1);
  for (size_t i = 0; i < words.size() && i < FWords.size() && words[i] == FWords[i]; ++i)
    age[i] = FAge[i] + 1;
  FWords = words;
  FAge = age;
  size_t stable = 0;
  while (stable + 1 < words.size() && age[stable] >= FStableAfter) ++stable;
  return EmitUpTo(words, stable);
}

std::string TDeltaTracker::Finish(const std::string& transcript) {
  std::vector<std::string> words = SplitWords(transcript);
  return EmitUpTo(words, words.size());
}

}  // namespace wpk::engine
