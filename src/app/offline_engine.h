// The offline transcription engine run as a child process of the window:
//
//   wpk_offline_engine --port 0
//
// The engine picks a free port on 127.0.0.1 and announces it as its first
// output line, "PORT <n>"; it serves the realtime protocol there (ws://) until
// it receives SIGTERM.  Its error output goes to the window's error output.
//
// The program is looked for, in this order: the file named by the
// environment variable WPK_OFFLINE_ENGINE; "wpk_offline_engine" beside the
// window's executable; "../../tools/engine/wpk_offline_engine" relative to
// the executable's folder (the build tree).
#pragma once

#include <functional>
#include <memory>
#include <string>

class QProcess;
class QTimer;

namespace wpk {

class TwpkOfflineEngine {
public:
  static constexpr const char* kProgramName = "wpk_offline_engine";
  static constexpr const char* kProgramEnv = "WPK_OFFLINE_ENGINE";
  // How long the engine may take to announce its port.
  static constexpr int kStartTimeoutMs = 30000;
  // How long it may take to end after SIGTERM before it is killed.
  static constexpr int kStopTimeoutMs = 5000;

  TwpkOfflineEngine();
  // Stops the engine.
  ~TwpkOfflineEngine();
  TwpkOfflineEngine(const TwpkOfflineEngine&) = delete;
  TwpkOfflineEngine& operator=(const TwpkOfflineEngine&) = delete;

  // The engine program for an executable in aExecutableDir (see above); an
  // empty text when WPK_OFFLINE_ENGINE is not set and neither place holds
  // an executable file.  WPK_OFFLINE_ENGINE is returned as given, so that a
  // wrong value is reported by Start.
  static std::string FindProgram(const std::string& aExecutableDir);

  // Launches the engine unless it is starting or running already.  Returns
  // at once: OnReady follows when the port is known, OnError when the engine
  // cannot be started or ends (or stays silent) before announcing its port.
  void Start();
  // Ends the engine: SIGTERM, then a kill after kStopTimeoutMs.  Raises no
  // event.
  void Stop();

  // The engine process exists (starting or running).
  bool Running() const;
  // "127.0.0.1:<port>" once the engine announced its port; empty otherwise.
  const std::string& Address() const { return FAddress; }
  // The program used by the last Start.
  const std::string& Program() const { return FProgram; }
  // The executable folder Start searches from (default: the application's).
  void SetExecutableDir(const std::string& aValue) { FExecutableDir = aValue; }

  std::function<void(const std::string& aAddress)> OnReady;
  std::function<void(const std::string& aError)> OnError;

private:
  void ReadOutput();
  void Fail(const std::string& aError);

  std::unique_ptr<QProcess> FProcess;
  std::unique_ptr<QTimer> FStartTimer;
  std::string FExecutableDir;
  std::string FProgram;
  std::string FAddress;
  std::string FPending;  // output not yet split into lines
};

}  // namespace wpk
