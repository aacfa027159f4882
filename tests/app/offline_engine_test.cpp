// Finding, starting and stopping the offline engine.
#include "app/offline_engine.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QTest>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_folder.h"

namespace wpk {
namespace {

namespace fs = std::filesystem;

void MakeProgram(const fs::path& aPath, const std::string& aScript) {
  fs::create_directories(aPath.parent_path());
  test::WriteAll(aPath.string(), "#!/bin/sh\n" + aScript);
  fs::permissions(aPath, fs::perms::owner_all);
}

TEST(OfflineEngine, ProgramIsFoundByEnvironmentBesideTheExecutableOrInTheBuildTree) {
  test::TempFolder folder;
  const fs::path exeDir = folder.Path() / "build" / "src" / "app";
  const fs::path beside = exeDir / TwpkOfflineEngine::kProgramName;
  const fs::path inTree =
      folder.Path() / "build" / "tools" / "engine" / TwpkOfflineEngine::kProgramName;
  fs::create_directories(exeDir);
  test::ScopedEnv unset(TwpkOfflineEngine::kProgramEnv, std::nullopt);

  EXPECT_EQ(TwpkOfflineEngine::FindProgram(exeDir.string()), "");
  MakeProgram(inTree, "exit 0\n");
  EXPECT_EQ(TwpkOfflineEngine::FindProgram(exeDir.string()), inTree.string());
  test::WriteAll(beside.string(), "not executable");
  EXPECT_EQ(TwpkOfflineEngine::FindProgram(exeDir.string()), inTree.string());
  fs::permissions(beside, fs::perms::owner_all);
  EXPECT_EQ(TwpkOfflineEngine::FindProgram(exeDir.string()), beside.string());
  {
    test::ScopedEnv chosen(TwpkOfflineEngine::kProgramEnv, "/opt/engine/run");
    EXPECT_EQ(TwpkOfflineEngine::FindProgram(exeDir.string()), "/opt/engine/run");
  }
}

TEST(OfflineEngine, AnnouncedPortMakesItReadyAndStopEndsIt) {
  test::TempFolder folder;
  const fs::path program = folder.Path() / "engine";
  const std::string args = folder.File("args");
  const std::string pidFile = folder.File("pid");
  // Records its arguments, announces a port after some noise, keeps talking,
  // and ends on SIGTERM.
  MakeProgram(program, "echo \"$@\" > '" + args + "'\necho $$ > '" + pidFile +
                           "'\necho 'loading model'\necho 'PORT 40123'\n"
                           "trap 'exit 0' TERM\nwhile :; do echo busy; sleep 0.05; done\n");
  test::ScopedEnv env(TwpkOfflineEngine::kProgramEnv, program.string());
  TwpkOfflineEngine engine;
  std::string ready, error;
  engine.OnReady = [&](const std::string& a) { ready = a; };
  engine.OnError = [&](const std::string& e) { error = e; };
  engine.Start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ready.empty() || !error.empty(); }, 10000));
  EXPECT_EQ(error, "");
  EXPECT_EQ(ready, "127.0.0.1:40123");
  EXPECT_EQ(engine.Address(), ready);
  EXPECT_TRUE(engine.Running());
  EXPECT_EQ(test::ReadAll(args), "--port 0\n");
  const int pid = std::stoi(test::ReadAll(pidFile));

  engine.Start();  // running: nothing new
  QTest::qWait(100);
  EXPECT_EQ(std::stoi(test::ReadAll(pidFile)), pid);

  engine.Stop();
  EXPECT_FALSE(engine.Running());
  EXPECT_EQ(engine.Address(), "");
  EXPECT_NE(::kill(pid, 0), 0) << "the engine still runs";
}

TEST(OfflineEngine, FailuresBeforeThePortAreReported) {
  test::TempFolder folder;
  const fs::path crashes = folder.Path() / "crashes";
  MakeProgram(crashes, "echo 'no model' >&2\nexit 3\n");
  const fs::path silent = folder.Path() / "silent";
  MakeProgram(silent, "echo 'PORT x'\nexit 0\n");
  const struct {
    std::string Program;
    std::string Error;
  } cases[] = {
      {crashes.string(), "the offline engine ended before announcing its port (exit code 3)"},
      {silent.string(), "the offline engine ended before announcing its port (exit code 0)"},
      {folder.File("missing"), "cannot start " + folder.File("missing") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Program);
    test::ScopedEnv env(TwpkOfflineEngine::kProgramEnv, c.Program);
    TwpkOfflineEngine engine;
    std::string error;
    bool ready = false;
    engine.OnReady = [&](const std::string&) { ready = true; };
    engine.OnError = [&](const std::string& e) { error = e; };
    engine.Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !error.empty(); }, 10000));
    EXPECT_EQ(error.rfind(c.Error, 0), 0u) << error;
    EXPECT_FALSE(ready);
    EXPECT_EQ(engine.Address(), "");
  }
}

}  // namespace
}  // namespace wpk
