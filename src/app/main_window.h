// The program's main window: API key, provider and Azure fields, the
// transcription page with Start and Stop, and the log pane.  The window owns
// the realtime API component and the wave recorder; it copies what the user
// types into the component's options and keeps the fields in an INI file.
#pragma once

#include <QMainWindow>

#include <memory>
#include <string>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace wpk {

class TwpkWSAPI_OpenAI;
class TwpkAudioRecorderWave;

class TfrmOpenAI_RealTime : public QMainWindow {
  Q_OBJECT

public:
  static constexpr const char* kCaption = "OpenAI RealTime API - Norvane Software";
  static constexpr int kClientWidth = 1105;
  static constexpr int kClientHeight = 839;

  // Settings sections and keys.
  static constexpr const char* kSectionRealTime = "OpenAI_RealTime";
  static constexpr const char* kSectionAzure = "AZURE";

  // aSettingsFile empty: the program's settings file (wpkSettingsFileName).
  explicit TfrmOpenAI_RealTime(const std::string& aSettingsFile = std::string(),
                               QWidget* aParent = nullptr);
  ~TfrmOpenAI_RealTime() override;

  TwpkWSAPI_OpenAI& WSOpenAI() { return *FWSOpenAI; }
  TwpkAudioRecorderWave& wpkAudioRecorder() { return *FwpkAudioRecorder; }
  const std::string& SettingsFileName() const { return FSettingsFileName; }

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
  void btnTranscriptionStartClick();
  void btnTranscriptionStopClick();

  // Appends aText as the new last line of the log pane (main thread only).
  void DoLog(const std::string& aText);

private:
  void CreateComponents();
  void CreateControls();
  void CentreOnScreen();

  std::string FSettingsFileName;

  // Components; the recorder is declared first so that it outlives the API
  // component that refers to it.
  std::unique_ptr<TwpkAudioRecorderWave> FwpkAudioRecorder;
  std::unique_ptr<TwpkWSAPI_OpenAI> FWSOpenAI;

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
  QTabWidget* PageControl1 = nullptr;
  QWidget* tabTranscription = nullptr;
  QPushButton* btnTranscriptionStart = nullptr;
  QPushButton* btnTranscriptionStop = nullptr;
  QPlainTextEdit* memoLog = nullptr;
};

}  // namespace wpk
