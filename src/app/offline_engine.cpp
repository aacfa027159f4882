#include "app/offline_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <charconv>

namespace wpk {

namespace {

bool IsProgram(const QString& aPath) {
  const QFileInfo info(aPath);
  return info.isFile() && info.isExecutable();
}

// The port of a "PORT <n>" line, 0 for any other line.
int PortOfLine(const std::string& aLine) {
  static const std::string kPrefix = "PORT ";
  if (aLine.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
  const char* first = aLine.data() + kPrefix.size();
  const char* last = aLine.data() + aLine.size();
  while (last > first && (last[-1] == '\r' || last[-1] == ' ')) --last;
  int port = 0;
  const auto result = std::from_chars(first, last, port);
  if (result.ec != std::errc() || result.ptr != last || port < 1 || port > 65535) return 0;
  return port;
}

}  // namespace

TwpkOfflineEngine::TwpkOfflineEngine() : FStartTimer(std::make_unique<QTimer>()) {
  FStartTimer->setSingleShot(true);
  QObject::connect(FStartTimer.get(), &QTimer::timeout, FStartTimer.get(), [this] {
    if (!FAddress.empty() || !FProcess) return;
    Stop();
    Fail("the offline engine did not announce its port within " +
         std::to_string(kStartTimeoutMs / 1000) + " s");
  });
}

TwpkOfflineEngine::~TwpkOfflineEngine() { Stop(); }

std::string TwpkOfflineEngine::FindProgram(const std::string& aExecutableDir) {
  const QString fromEnvironment = qEnvironmentVariable(kProgramEnv);
  if (!fromEnvironment.isEmpty()) return fromEnvironment.toStdString();
  const QDir dir(QString::fromStdString(aExecutableDir));
  const QString name = QString::fromLatin1(kProgramName);
  for (const QString& candidate :
       {dir.filePath(name), dir.filePath(QStringLiteral("../../tools/engine/") + name)}) {
    if (IsProgram(candidate)) return QDir::cleanPath(candidate).toStdString();
  }
  return std::string();
}

bool TwpkOfflineEngine::Running() const {
  return FProcess && FProcess->state() != QProcess::NotRunning;
}

void TwpkOfflineEngine::Start() {
  if (Running()) return;
  FProcess.reset();
  FAddress.clear();
  FPending.clear();
  const std::string dir = FExecutableDir.empty()
                              ? QCoreApplication::applicationDirPath().toStdString()
                              : FExecutableDir;
  FProgram = FindProgram(dir);
  if (FProgram.empty()) {
    Fail(std::string("the offline engine was not found (") + kProgramName + " beside " + dir +
         " or in its ../../tools/engine folder; " + kProgramEnv + " may name it)");
    return;
  }

  FProcess = std::make_unique<QProcess>();
  QProcess* process = FProcess.get();
  // Its diagnostics go where ours go; its output carries the port.
  process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QObject::connect(process, &QProcess::readyReadStandardOutput, process, [this] { ReadOutput(); });
  QObject::connect(
      process, &QProcess::errorOccurred, process, [this, process](QProcess::ProcessError aError) {
        if (aError == QProcess::FailedToStart)
          Fail("cannot start " + FProgram + ": " + process->errorString().toStdString());
      });
  QObject::connect(
      process, &QProcess::finished, process, [this](int aExitCode, QProcess::ExitStatus aStatus) {
        const bool announced = !FAddress.empty();
        FAddress.clear();
        if (announced) return;
        Fail("the offline engine ended before announcing its port (" +
             (aStatus == QProcess::CrashExit ? std::string("crashed")
                                             : "exit code " + std::to_string(aExitCode)) +
             ")");
      });
  FStartTimer->start(kStartTimeoutMs);
  process->start(QString::fromStdString(FProgram), {QStringLiteral("--port"), QStringLiteral("0")});
}

void TwpkOfflineEngine::ReadOutput() {
  if (!FProcess) return;
  const QByteArray data = FProcess->readAllStandardOutput();
  if (!FAddress.empty()) return;  // later output is not looked at
  FPending.append(data.constData(), static_cast<size_t>(data.size()));
  size_t end;
  while (FAddress.empty() && (end = FPending.find('\n')) != std::string::npos) {
    const std::string line = FPending.substr(0, end);
    FPending.erase(0, end + 1);
    if (const int port = PortOfLine(line)) {
      FAddress = "127.0.0.1:" + std::to_string(port);
      FPending.clear();
      FStartTimer->stop();
      if (OnReady) OnReady(FAddress);
    }
  }
}

void TwpkOfflineEngine::Fail(const std::string& aError) {
  FStartTimer->stop();
  if (OnError) OnError(aError);
}

void TwpkOfflineEngine::Stop() {
  FStartTimer->stop();
  FAddress.clear();
  if (!FProcess) return;
  QProcess* process = FProcess.get();
  QObject::disconnect(process, nullptr, nullptr, nullptr);
  if (process->state() != QProcess::NotRunning) {
    process->terminate();
    if (!process->waitForFinished(kStopTimeoutMs)) {
      process->kill();
      process->waitForFinished(kStopTimeoutMs);
    }
  }
  FProcess.reset();
}

}  // namespace wpk
