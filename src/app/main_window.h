// The program's main window: API key, provider and Azure fields, the
// transcription page (Start and Stop, the session's state and input level,
// model, language and input device), the log pane and, beside it, the
// transcript.  The window is a view over one TwpkTranscriptionSession, which
// owns the realtime API component, the WebSocket client, the recorder and the
// offline engine: the window copies what the user types into the component's
// options at once, starts and stops the session, and shows what the session
// reports.  Its fields are kept in the settings file (TwpkTranscriptionSettings).
#pragma once

#include <QMainWindow>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "realtime/transcription_session.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTimer;

namespace wpk {

class TwpkAudioRecorderWave;
class TwpkTranscriptView;
class TwpkWSAPI_OpenAI;
class TwpkWebSocketClient;

class TfrmOpenAI_RealTime : public QMainWindow {
  Q_OBJECT

public:
  static constexpr const char* kCaption = "OpenAI RealTime API - Norvane Software";
  static constexpr int kClientWidth = 1105;
  static constexpr int kClientHeight = 839;

  // How often the input level meter is refreshed, and the loudness range it
  // shows (full scale down to this many decibels below it).
  static constexpr int kLevelIntervalMs = 100;
  static constexpr double kLevelMeterRangeDb = 60.0;
  // Index of each provider in cboProvider (and its "PROVIDER" value).
  static constexpr int kProviderOpenAI = TwpkTranscriptionSettings::kProviderOpenAI;
  static constexpr int kProviderAzure = TwpkTranscriptionSettings::kProviderAzure;
  static constexpr int kProviderLocal = TwpkTranscriptionSettings::kProviderLocal;

  // aSettingsFile empty: the program's settings file (wpkSettingsFileName).
  explicit TfrmOpenAI_RealTime(const std::string& aSettingsFile = std::string(),
                               QWidget* aParent = nullptr);
  ~TfrmOpenAI_RealTime() override;

  // The session and its components.
  TwpkTranscriptionSession& Session() { return *FSession; }
  TwpkWSAPI_OpenAI& WSOpenAI() { return FSession->WSOpenAI(); }
  TwpkWebSocketClient& WSClient() { return FSession->WSClient(); }
  TwpkAudioRecorderWave& wpkAudioRecorder() { return FSession->Recorder(); }
  const std::string& SettingsFileName() const { return FSettingsFileName; }
  // The configured address of a running offline engine ("LOCAL_ADDRESS").
  const std::string& LocalAddress() const { return FSession->LocalAddress(); }
  // The chosen capture device ("" = the default device).
  const std::string& InputDevice() const { return FSession->InputDevice(); }
  TwpkTranscriptView& TranscriptView() { return *FTranscriptView; }
  // What the status text shows.
  TwpkTranscriptionState State() const { return FState; }

  // The meter's value (0..100) for a loudness of aLevel percent of full
  // scale (the session's InputLevel): decibels, so that speech, which stays
  // far below full scale, fills a good part of the meter.
  static int LevelMeterValue(int32_t aLevel);

  // The names of the capture devices offered in the device list (after the
  // default device).  Replaceable, e.g. by tests; set before a window is
  // created.
  static std::function<std::vector<std::string>()> CaptureDeviceNames;

  // Window handlers.
  void FormCreate();   // hides the Azure tab, loads the settings
  void FormDestroy();  // saves the settings
  void LoadSettings();
  void SaveSettings();

  // Control handlers.
  void cboProviderChange();
  void txtApiKeyChange();
  void txtAzureResourceNameChange();
  void txtAzureDeploymentIdChange();
  void txtAzureAPIVersionChange();
  void cboModelChange();
  void txtLanguageChange();
  void txtProxyChange();
  void cboInputDeviceChange();
  void btnTranscriptionStartClick();
  void btnTranscriptionStopClick();

  // Appends aText as the new last line of the log pane (main thread only).
  void DoLog(const std::string& aText);

signals:
  // The status text changed to aState (a TwpkTranscriptionState).
  void StateChanged(int aState);

private:
  void CreateSession();
  void CreateControls();
  void CentreOnScreen();
  // The option's key: the edit's text, except for the Local provider, which
  // is reached over unencrypted ws:// and gets no key.
  void ApplyApiKey();
  // The API component's Azure options.
  TwpkWSOpenAIAzure_Options& Azure();
  // Status text, Start and Stop for aState.
  void ShowState(TwpkTranscriptionState aState);
  void ShowError(const std::string& aText);
  void UpdateInputLevel();
  // Fills cboInputDevice: the default device, then CaptureDeviceNames().
  void FillInputDevices();
  // Selects aName in cboInputDevice (added when the list lacks it).
  void SelectInputDevice(const std::string& aName);

  std::string FSettingsFileName;
  TwpkTranscriptionState FState = tssStopped;
  std::unique_ptr<TwpkTranscriptionSession> FSession;

  // Controls (owned by their Qt parents), named as their object names.
  QFrame* pnlTop = nullptr;
  QFrame* pnlProvider = nullptr;
  QLabel* lblApiKey = nullptr;
  QLineEdit* txtApiKey = nullptr;
  QLabel* Label1 = nullptr;
  QComboBox* cboProvider = nullptr;
  QTabWidget* pageProvider = nullptr;
  QWidget* tabOpenAI = nullptr;
  QLabel* lblOrganization = nullptr;
  QLineEdit* txtOrganization = nullptr;
  QWidget* tabAzure = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLineEdit* txtAzureResourceName = nullptr;
  QLineEdit* txtAzureDeploymentId = nullptr;
  QLineEdit* txtAzureAPIVersion = nullptr;
  QWidget* tabLocal = nullptr;
  QLabel* lblLocal = nullptr;
  QTabWidget* PageControl1 = nullptr;
  QWidget* tabTranscription = nullptr;
  QPushButton* btnTranscriptionStart = nullptr;
  QPushButton* btnTranscriptionStop = nullptr;
  QLabel* lblStatusCaption = nullptr;
  QLabel* lblStatus = nullptr;
  QLabel* lblError = nullptr;
  QLabel* lblInputLevel = nullptr;
  QProgressBar* pbInputLevel = nullptr;
  QLabel* lblModel = nullptr;
  QComboBox* cboModel = nullptr;
  QLabel* lblLanguage = nullptr;
  QLineEdit* txtLanguage = nullptr;
  QLabel* lblProxy = nullptr;
  QLineEdit* txtProxy = nullptr;
  QLabel* lblInputDevice = nullptr;
  QComboBox* cboInputDevice = nullptr;
  QTimer* tmrInputLevel = nullptr;
  QSplitter* splLog = nullptr;
  QPlainTextEdit* memoLog = nullptr;
  TwpkTranscriptView* FTranscriptView = nullptr;
};

}  // namespace wpk
