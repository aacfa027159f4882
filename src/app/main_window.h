// The program's main window: API key, provider and Azure fields, the
// transcription page with Start and Stop, and the log pane.  The window owns
// the realtime API component, the WebSocket client and the wave recorder (and,
// for the "Local (offline)" provider, the offline engine it launches); it
// copies what the user types into the component's options and keeps the
// fields in an INI file.
//
// Settings beyond the fields (section "OpenAI_RealTime"):
//   PROTOCOL        protocol shape: 0 the service's current one (default),
//                   1 the retired preview ("beta") shape
//   ROOT_CERT_FILE  PEM file of the authorities trusted for the service's
//                   certificate (self-hosted services); empty: the system's
//   LOCAL_ADDRESS   host:port of an offline engine already running; empty:
//                   Start launches one on a free loopback port
#pragma once

#include <QMainWindow>

#include <exception>
#include <functional>
#include <map>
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

class TwpkWSAPI_OpenAI;
class TwpkWS_API_OpenAI;
class TwpkAudioRecorderWave;
class TwpkOfflineEngine;
class TwpkTranscriptView;
class TwpkWebSocketClient;
class TwpkWSConnection;
class TwpkWSOpenAIConversation_Item_Delta;
class TwpkWSOpenAIConversation_Item_Completed;
using TwpkWSConnectionPtr = std::shared_ptr<TwpkWSConnection>;

class TfrmOpenAI_RealTime : public QMainWindow {
  Q_OBJECT

public:
  static constexpr const char* kCaption = "OpenAI RealTime API - Norvane Software";
  static constexpr int kClientWidth = 1105;
  static constexpr int kClientHeight = 839;

  // Settings sections and keys.
  static constexpr const char* kSectionRealTime = "OpenAI_RealTime";
  static constexpr const char* kSectionAzure = "AZURE";
  static constexpr const char* kKeyProtocol = "PROTOCOL";
  static constexpr const char* kKeyRootCertFile = "ROOT_CERT_FILE";
  static constexpr const char* kKeyLocalAddress = "LOCAL_ADDRESS";
  static constexpr const char* kKeyModel = "MODEL";
  static constexpr const char* kKeyLanguage = "LANGUAGE";
  static constexpr const char* kKeyInputDevice = "INPUT_DEVICE";
  // How often the input level meter is refreshed.
  static constexpr int kLevelIntervalMs = 100;
  // Index of each provider in cboProvider (and its "PROVIDER" value).
  static constexpr int kProviderOpenAI = 0;
  static constexpr int kProviderAzure = 1;
  static constexpr int kProviderLocal = 2;

  // aSettingsFile empty: the program's settings file (wpkSettingsFileName).
  explicit TfrmOpenAI_RealTime(const std::string& aSettingsFile = std::string(),
                               QWidget* aParent = nullptr);
  ~TfrmOpenAI_RealTime() override;

  TwpkWSAPI_OpenAI& WSOpenAI() { return *FWSOpenAI; }
  TwpkWebSocketClient& WSClient() { return *FWSClient; }
  TwpkAudioRecorderWave& wpkAudioRecorder() { return *FwpkAudioRecorder; }
  TwpkOfflineEngine& OfflineEngine() { return *FOfflineEngine; }
  const std::string& SettingsFileName() const { return FSettingsFileName; }
  // The configured address of a running offline engine ("LOCAL_ADDRESS").
  const std::string& LocalAddress() const { return FLocalAddress; }
  // The chosen capture device ("" = the default device).
  const std::string& InputDevice() const { return FInputDevice; }
  TwpkTranscriptView& TranscriptView() { return *FTranscriptView; }
  // What the status text shows.
  TwpkTranscriptionState State() const { return FState; }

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
  void cboInputDeviceChange();
  void btnTranscriptionStartClick();
  void btnTranscriptionStopClick();

  // Handlers of WSOpenAI's events: each appends one line to the log.
  void WSOpenAIConnect(TwpkWSConnectionPtr Connection);
  void WSOpenAIDisconnect(TwpkWSConnectionPtr Connection, int Code);
  void WSOpenAIException(TwpkWSConnectionPtr Connection, const std::exception& E);
  void WSOpenAIOpenAIError(TwpkWS_API_OpenAI* Sender, const std::string& aError);
  void WSOpenAIOpenAIAudioTranscriptionDelta(TwpkWS_API_OpenAI* Sender,
                                             const TwpkWSOpenAIConversation_Item_Delta& aItem);
  void WSOpenAIOpenAIAudioTranscriptionCompleted(
      TwpkWS_API_OpenAI* Sender, const TwpkWSOpenAIConversation_Item_Completed& aItem);

  // Appends aText as the new last line of the log pane (main thread only).
  void DoLog(const std::string& aText);

signals:
  // The status text changed to aState (a TwpkTranscriptionState).
  void StateChanged(int aState);

private:
  void CreateComponents();
  void CreateControls();
  void CentreOnScreen();
  // The option's key: the edit's text, except for the Local provider, which
  // is reached over unencrypted ws:// and gets no key.
  void ApplyApiKey();
  // Attaches WSOpenAI to WSClient and activates the client.  The endpoint is
  // given to the client when the component is attached; it is given anew
  // when the Local provider is chosen or left, or the engine's address
  // changed, since the local address is only known at Start.
  void ConnectClient();
  // Ends a running session: the client, then the recorder.
  void EndSession();
  // Status text, Start and Stop for aState.
  void ShowState(TwpkTranscriptionState aState);
  void UpdateInputLevel();
  // Fills cboInputDevice: the default device, then CaptureDeviceNames().
  void FillInputDevices();
  // Selects aName in cboInputDevice (added when the list lacks it).
  void SelectInputDevice(const std::string& aName);

  std::string FSettingsFileName;

  std::string FRootCertFile;
  std::string FLocalAddress;
  std::string FInputDevice;
  std::map<std::string, std::string> FPartialTexts;  // item id -> its deltas so far
  TwpkTranscriptionState FState = tssStopped;
  // A Start of the Local provider waits for the engine to announce its port.
  bool FLocalStartPending = false;
  // What the client's endpoint was computed for at the last attachment.
  bool FAttachedLocal = false;
  std::string FAttachedLocalAddress;

  // Components; the recorder and the client are declared first so that
  // they outlive the API component that refers to them.
  std::unique_ptr<TwpkAudioRecorderWave> FwpkAudioRecorder;
  std::unique_ptr<TwpkWebSocketClient> FWSClient;
  std::unique_ptr<TwpkWSAPI_OpenAI> FWSOpenAI;
  std::unique_ptr<TwpkOfflineEngine> FOfflineEngine;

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
  QLabel* lblInputLevel = nullptr;
  QProgressBar* pbInputLevel = nullptr;
  QLabel* lblModel = nullptr;
  QComboBox* cboModel = nullptr;
  QLabel* lblLanguage = nullptr;
  QLineEdit* txtLanguage = nullptr;
  QLabel* lblInputDevice = nullptr;
  QComboBox* cboInputDevice = nullptr;
  QTimer* tmrInputLevel = nullptr;
  QSplitter* splLog = nullptr;
  QPlainTextEdit* memoLog = nullptr;
  TwpkTranscriptView* FTranscriptView = nullptr;
};

}  // namespace wpk
