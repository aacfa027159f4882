/*
 * Runs a Python fake realtime service as a child process, optionally with TLS certificates made
 * once per test run by a shell script, and reads the port it prints first. After that, its
 * standard output is a stream of JSON report lines that Pump splits into events. Events, Of, Texts
 * and the wait helpers all pump before they look. Commands go to its standard input as one JSON
 * object per line. The destructor closes standard input, then escalates to terminate and kill if
 * the process does not exit.
 */
#include "fake_service.h"

#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace wpk::test {

namespace {

QString Q(const std::string& S) { return QString::fromStdString(S); }

std::string JsonString(const std::string& aText) {
  // Wraps the text in a one-element JSON array so Qt does the escaping, and Send strips the
  // brackets; for example a"b becomes ["a\"b"].
  return QJsonDocument(QJsonArray{Q(aText)}).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

const TTestCerts& TTestCerts::Get() {
  // Built once on the first call; if the script fails, the paths stay empty and every later call
  // returns that empty result.
  static const TTestCerts certs = [] {
    TTestCerts c;
    const auto dir =
        std::filesystem::temp_directory_path() / ("wpk-app-certs-" + std::to_string(::getpid()));
    const std::string script = std::string(WPK_SOURCE_DIR) + "/tests/peers/make_certs.sh";
    if (QProcess::execute(QStringLiteral("/bin/bash"), {Q(script), Q(dir.string())}) != 0) return c;
    c.CA = (dir / "ca.pem").string();
    c.Cert = (dir / "server.pem").string();
    c.Key = (dir / "server.key").string();
    // Removed when the test program ends.
    static struct TCleanup {
      std::filesystem::path Dir;
      ~TCleanup() {
        std::error_code ignored;
        std::filesystem::remove_all(Dir, ignored);
      }
    } cleanup{dir};
    return c;
  }();
  return certs;
}

std::string TFakeService::Script() {
  return std::string(WPK_SOURCE_DIR) + "/tests/app/support/fake_realtime_service.py";
}

TFakeService::TFakeService(bool aTLS, const std::vector<std::string>& aArgs)
    : FProcess(std::make_unique<QProcess>()) {
  QStringList args{Q(Script())};
  if (aTLS) {
    const TTestCerts& certs = TTestCerts::Get();
    args << QStringLiteral("--cert") << Q(certs.Cert) << QStringLiteral("--key") << Q(certs.Key);
  }
  for (const auto& a : aArgs) args << Q(a);
  FProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  FProcess->start(QStringLiteral("/usr/bin/python3"), args);
  // If the process does not start, or no PORT line arrives, the constructor returns without
  // setting FPort.
  if (!FProcess->waitForStarted(10000)) return;
  // The first line is "PORT <n>".
  while (FPending.find('\n') == std::string::npos && FProcess->waitForReadyRead(10000)) {
    const QByteArray data = FProcess->readAllStandardOutput();
    FPending.append(data.constData(), static_cast<size_t>(data.size()));
  }
  const auto end = FPending.find('\n');
  if (end == std::string::npos || FPending.compare(0, 5, "PORT ") != 0) return;
  // For "PORT 8080\n", atoi reads 8080 and stops at the newline.
  FPort = std::atoi(FPending.c_str() + 5);
  FPending.erase(0, end + 1);
}

TFakeService::~TFakeService() {
  if (FProcess->state() == QProcess::NotRunning) return;
  // Closing standard input is the gentlest stop signal; terminate and then kill follow, each with
  // a 5 s wait.
  FProcess->closeWriteChannel();
  if (!FProcess->waitForFinished(5000)) {
    FProcess->terminate();
    if (!FProcess->waitForFinished(5000)) {
      FProcess->kill();
      FProcess->waitForFinished(5000);
    }
  }
}

bool ParseReport(const std::string& aLine, TFakeService::TEvent& aEvent) {
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(aLine));
  if (!doc.isObject()) return false;
  const QJsonObject o = doc.object();
  // Resets the event so fields from an earlier parse do not carry over; missing keys give empty
  // strings and code 0.
  aEvent = TFakeService::TEvent();
  aEvent.Event = o.value(QStringLiteral("event")).toString().toStdString();
  aEvent.Path = o.value(QStringLiteral("path")).toString().toStdString();
  aEvent.Text = o.value(QStringLiteral("text")).toString().toStdString();
  aEvent.Code = o.value(QStringLiteral("code")).toInt();
  for (const QJsonValue& h : o.value(QStringLiteral("headers")).toArray()) {
    const QJsonArray pair = h.toArray();
    // Each header is a two-element [name, value] array.
    aEvent.Headers.emplace_back(pair.at(0).toString().toStdString(),
                                pair.at(1).toString().toStdString());
  }
  // Lines without an "event" value count as not parsed.
  return !aEvent.Event.empty();
}

std::vector<TFakeService::TEvent> ReadReports(const std::string& aFileName) {
  std::vector<TFakeService::TEvent> events;
  std::ifstream file(aFileName);
  std::string line;
  TFakeService::TEvent e;
  // Non-JSON and event-less lines are skipped, and a missing file yields an empty vector; e can be
  // reused because ParseReport resets it.
  while (std::getline(file, line))
    if (ParseReport(line, e)) events.push_back(e);
  return events;
}

void TFakeService::Pump() {
  const QByteArray data = FProcess->readAllStandardOutput();
  FPending.append(data.constData(), static_cast<size_t>(data.size()));
  size_t end;
  // A partial trailing line stays buffered until its newline arrives.
  while ((end = FPending.find('\n')) != std::string::npos) {
    TEvent e;
    if (ParseReport(FPending.substr(0, end), e)) FEvents.push_back(e);
    FPending.erase(0, end + 1);
  }
}

std::vector<TFakeService::TEvent> TFakeService::Events() {
  Pump();
  // Returns a copy of every event received so far; nothing here clears FEvents.
  return FEvents;
}

std::vector<TFakeService::TEvent> TFakeService::Of(const std::string& aEvent) {
  std::vector<TEvent> found;
  for (const auto& e : Events())
    if (e.Event == aEvent) found.push_back(e);
  return found;
}

std::vector<std::string> TFakeService::Texts() {
  std::vector<std::string> texts;
  for (const auto& e : Of("text")) texts.push_back(e.Text);
  return texts;
}

bool TFakeService::WaitFor(const std::function<bool()>& aDone, int aTimeoutMs) {
  // qWaitFor processes Qt events between polls, so pumping on each poll picks up output that
  // arrived meanwhile.
  return QTest::qWaitFor(
      [&] {
        Pump();
        return aDone();
      },
      aTimeoutMs);
}

bool TFakeService::WaitForEvents(const std::string& aEvent, size_t aCount, int aTimeoutMs) {
  return WaitFor([&] { return Of(aEvent).size() >= aCount; }, aTimeoutMs);
}

void TFakeService::Command(const std::string& aJson) {
  FProcess->write(QByteArray::fromStdString(aJson + "\n"));
  // Blocks up to 5 s so the command is sent before the test continues.
  FProcess->waitForBytesWritten(5000);
}

void TFakeService::Send(const std::string& aText) {
  const std::string array = JsonString(aText);  // ["..."]
  // Strips the brackets so the result is, for example, {"send":"a\"b"}.
  Command("{\"send\":" + array.substr(1, array.size() - 2) + "}");
}

void TFakeService::Raw(const std::string& aHex) { Command("{\"raw\":\"" + aHex + "\"}"); }

void TFakeService::Close(int aCode) { Command("{\"close\":" + std::to_string(aCode) + "}"); }

}  // namespace wpk::test
