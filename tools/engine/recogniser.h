// Speech recognition with PocketSphinx (16 kHz, 16-bit mono input), a pool
// of decoders shared by the sessions, and the rule that turns a growing
// hypothesis into transcript deltas.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ps_decoder_s;
struct cmd_ln_s;

namespace wpk::engine {

// The model folder holds the acoustic model "en-us/", the language model
// "en-us.lm.bin" and the dictionary "cmudict-en-us.dict".
inline constexpr const char* kDefaultModelDir = "/usr/share/pocketsphinx/model/en-us";
inline constexpr unsigned kRecogniserRate = 16000;

class TRecogniser {
public:
  explicit TRecogniser(const std::string& modelDir);  // throws std::runtime_error
  ~TRecogniser();
  TRecogniser(const TRecogniser&) = delete;
  TRecogniser& operator=(const TRecogniser&) = delete;

  void Begin();                                   // starts an utterance
  void Feed(const int16_t* samples, size_t count);
  std::string Hypothesis();                       // the current partial result
  std::string End();                              // ends the utterance; the final result

private:
  ps_decoder_s* FDecoder = nullptr;
  cmd_ln_s* FConfig = nullptr;
  bool FInUtterance = false;
};

// Decoders are expensive to load (model files) and not thread-safe: a
// session's worker borrows one for an utterance and gives it back.
class TRecogniserPool {
public:
  explicit TRecogniserPool(std::string modelDir, size_t keepIdle = 2);

  // Loads one decoder now, so that a broken model is reported at start-up.
  void Preload();
  std::unique_ptr<TRecogniser> Acquire();
  void Release(std::unique_ptr<TRecogniser> recogniser);

  const std::string& ModelDir() const { return FModelDir; }

private:
  std::string FModelDir;
  size_t FKeepIdle;
  std::mutex FLock;
  std::vector<std::unique_ptr<TRecogniser>> FIdle;
};

// Turns successive partial hypotheses into deltas: each delta is only the
// text beyond what was passed on before, and there is one only while the
// hypothesis still starts with everything passed on (a revision of passed-on
// words holds everything back until the hypothesis agrees again).  A word is
// passed on once it has stood unchanged (with everything before it) for
// `stableAfter` successive hypotheses and is not the hypothesis' last word,
// which the recogniser revises most; the rest follows from the final result
// when that agrees.
class TDeltaTracker {
public:
  TDeltaTracker() = default;
  explicit TDeltaTracker(int stableAfter) : FStableAfter(stableAfter) {}

  std::string Update(const std::string& hypothesis);
  std::string Finish(const std::string& transcript);
  const std::string& Emitted() const { return FEmitted; }

private:
  int FStableAfter = 2;
  std::vector<std::string> FWords;   // the previous hypothesis
  std::vector<int> FAge;             // how many hypotheses each word has stood
  std::vector<std::string> FEmittedWords;
  std::string FEmitted;

  std::string EmitUpTo(const std::vector<std::string>& words, size_t count);
};

std::vector<std::string> SplitWords(const std::string& text);

}  // namespace wpk::engine
