// Runs the offline engine as a child process:
//
//   <program> --port 0
//
// The engine picks a free loopback port and announces it as its first output
// line, "PORT <n>"; it serves the realtime protocol there until SIGTERM.  The
// child gets its own process group (a Ctrl-C in the terminal reaches only
// this program, which then ends the session and the engine in order) and
// receives SIGTERM when this program dies.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace wpk {

class TwpkEngineLauncher {
public:
  static constexpr const char* kProgramName = "wpk_offline_engine";
  static constexpr const char* kProgramEnv = "WPK_OFFLINE_ENGINE";

  TwpkEngineLauncher() = default;
  // Stops the engine.
  ~TwpkEngineLauncher();
  TwpkEngineLauncher(const TwpkEngineLauncher&) = delete;
  TwpkEngineLauncher& operator=(const TwpkEngineLauncher&) = delete;

  // The engine program: $WPK_OFFLINE_ENGINE when set, else
  // "wpk_offline_engine" beside aExecutable, else in the build tree
  // ("../engine/" for a tool, "../../tools/engine/" for the window, next to
  // aExecutable's folder); empty when none of these is an executable file.
  static std::string FindProgram(const std::string& aExecutable);

  // Starts aProgram and waits up to aTimeoutMs for its port line (aCancel,
  // polled, gives up early).  Returns "127.0.0.1:<n>"; on failure returns an
  // empty text and sets aError (the engine is stopped then).  Launch and
  // WaitForPort in one.
  std::string Start(const std::string& aProgram, int aTimeoutMs,
                    const std::function<bool()>& aCancel, std::string& aError);
  // Starts aProgram; false with aError when it cannot be started.  The child
  // is ended when the calling thread ends, so call it on a thread that lives
  // as long as the engine should (the main thread).
  bool Launch(const std::string& aProgram, std::string& aError);
  // Waits for the port line of the launched engine (any thread).
  std::string WaitForPort(int aTimeoutMs, const std::function<bool()>& aCancel,
                          std::string& aError);
  // SIGTERM, then SIGKILL after aTimeoutMs; waits for the child.
  void Stop(int aTimeoutMs = 5000);
  bool Running() const { return FPid > 0; }
  // Running, and the child has not ended (an ended child is reaped; its
  // output is closed).
  bool Alive();

private:
  std::string FProgram;
  pid_t FPid = -1;
  int FOutput = -1;  // read end of the child's stdout, open while it runs
};

}  // namespace wpk
