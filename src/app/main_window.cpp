#include "app/main_window.h"

#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include <functional>

#include "app/ini_file.h"
#include "app/qt_dispatcher.h"
#include "app/settings_path.h"
#include "audio/audio_recorder_wave.h"
#include "realtime/ws_apis.h"

namespace wpk {
namespace {

constexpr int kEditHeight = 23;

QString Q(const std::string& S) { return QString::fromStdString(S); }
std::string S(const QString& Q) { return Q.toStdString(); }

template <class T>
T* Make(QWidget* aParent, const char* aName) {
  T* w = new T(aParent);
  w->setObjectName(QString::fromLatin1(aName));
  return w;
}

// Sets an edit's text from the settings.  A changed text raises the edit's
// change handler like typing does; an unchanged one runs aChange itself, so
// that the option always ends up holding what the edit shows (an empty stored
// API version must not leave the component on its built-in default).
void LoadEdit(QLineEdit* aEdit, const std::string& aValue, const std::function<void()>& aChange) {
  const QString text = QString::fromStdString(aValue);
  if (aEdit->text() == text)
    aChange();
  else
    aEdit->setText(text);
}

QLabel* MakeLabel(QWidget* aParent, const char* aName, const char* aCaption, int aLeft, int aTop) {
  QLabel* l = Make<QLabel>(aParent, aName);
  l->setText(QString::fromUtf8(aCaption));
  l->move(aLeft, aTop);
  l->adjustSize();
  return l;
}

QLineEdit* MakeEdit(QWidget* aParent, const char* aName, int aLeft, int aTop, int aWidth) {
  QLineEdit* e = Make<QLineEdit>(aParent, aName);
  e->setGeometry(aLeft, aTop, aWidth, kEditHeight);
  return e;
}

QFrame* MakePanel(QWidget* aParent, const char* aName, int aHeight) {
  QFrame* p = Make<QFrame>(aParent, aName);
  p->setFrameShape(QFrame::Panel);
  p->setFrameShadow(QFrame::Raised);
  p->setFixedHeight(aHeight);
  return p;
}

}  // namespace

TfrmOpenAI_RealTime::TfrmOpenAI_RealTime(const std::string& aSettingsFile, QWidget* aParent)
    : QMainWindow(aParent),
      FSettingsFileName(aSettingsFile.empty() ? wpkSettingsFileName() : aSettingsFile) {
  wpkInstallQtDispatcher();
  setObjectName(QStringLiteral("frmOpenAI_RealTime"));
  CreateComponents();
  CreateControls();
  CentreOnScreen();
  FormCreate();
}

TfrmOpenAI_RealTime::~TfrmOpenAI_RealTime() {
  FormDestroy();
  // SEAM(client): once the WebSocket client lives on the window, deactivate
  // it here first so the session ends before the components are destroyed.
  // The recorder stops (waiting for a running tick) while the API component
  // it feeds still exists.
  if (FwpkAudioRecorder->Started()) FwpkAudioRecorder->Stop();
}

void TfrmOpenAI_RealTime::CreateComponents() {
  FwpkAudioRecorder = std::make_unique<TwpkAudioRecorderWave>();
  auto& wave = FwpkAudioRecorder->WaveOptions();
  wave.SetBitsPerSample(16);
  wave.SetChannels(1);
  wave.SetSampleRate(24000);
  wave.SetLevelMin(1);
  wave.SetStopAfter(1000);
  wave.SetWaitForAudio(1000);
  // Raised on the recorder's worker thread: log it from the window's thread.
  // A call still queued when the window goes away is dropped with it.
  FwpkAudioRecorder->OnError = [this](TwpkAudioRecorder_Base*, const std::string& aError) {
    QMetaObject::invokeMethod(
        this, [this, aError] { DoLog("#audio_error: " + aError); }, Qt::QueuedConnection);
  };

  FWSOpenAI = std::make_unique<TwpkWSAPI_OpenAI>();
  auto& options = FWSOpenAI->OpenAIOptions();
  options.AzureOptions().SetAPIVersion("2024-05-15");
  options.InputAudio().SetModel("whisper-1");
  options.InputAudio().SetLanguage("en");
  options.SetMethod(wpkoaimConverstation);
  options.SetProvider(wpkoaipOpenAI);
  FWSOpenAI->SetAudioRecorder(FwpkAudioRecorder.get());
  // SEAM(client): the WebSocket client and the handlers of WSOpenAI's
  // connect, disconnect, exception, error and transcription events (the
  // "#connected", "#disconnected", "#exception: ", "#openai_error: ",
  // "#transcription_delta: " and "#transcription_completed: " log lines)
  // are wired here.
}

void TfrmOpenAI_RealTime::CreateControls() {
  setWindowTitle(QString::fromUtf8(kCaption));
  // Segoe UI where it exists, else a face of about its width (the control
  // positions are laid out for it), else whatever sans-serif font there is.
  QFont font(QStringLiteral("Segoe UI"), 9);
  font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Selawik"),
                    QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                    QStringLiteral("Nimbus Sans"), QStringLiteral("Noto Sans"),
                    QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  setFont(font);

  auto* client = new QWidget(this);
  client->setObjectName(QStringLiteral("clientArea"));
  setCentralWidget(client);
  auto* column = new QVBoxLayout(client);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Top panel: the provider line and the provider's own settings.
  pnlTop = MakePanel(client, "pnlTop", 185);
  auto* topColumn = new QVBoxLayout(pnlTop);
  topColumn->setContentsMargins(0, 0, 0, 0);
  topColumn->setSpacing(0);

  pnlProvider = MakePanel(pnlTop, "pnlProvider", 48);
  lblApiKey = MakeLabel(pnlProvider, "lblApiKey", "API Key:", 44, 16);
  txtApiKey = MakeEdit(pnlProvider, "txtApiKey", 93, 13, 409);
  txtApiKey->setEchoMode(QLineEdit::Password);
  txtApiKey->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
  Label1 = MakeLabel(pnlProvider, "Label1", "Provider:", 536, 16);
  cboProvider = Make<QComboBox>(pnlProvider, "cboProvider");
  cboProvider->setEditable(false);
  cboProvider->setGeometry(589, 13, 145, kEditHeight);
  cboProvider->addItems({QStringLiteral("OpenAI"), QStringLiteral("Azure")});

  pageProvider = Make<QTabWidget>(pnlTop, "pageProvider");
  tabOpenAI = Make<QWidget>(nullptr, "tabOpenAI");
  lblOrganization = MakeLabel(tabOpenAI, "lblOrganization", "Organization:", 12, 10);
  txtOrganization = MakeEdit(tabOpenAI, "txtOrganization", 89, 7, 225);
  pageProvider->addTab(tabOpenAI, QStringLiteral("OpenAI"));

  tabAzure = Make<QWidget>(nullptr, "tabAzure");
  Label2 = MakeLabel(tabAzure, "Label2", "Resource Name:", 32, 16);
  Label3 = MakeLabel(tabAzure, "Label3", "Deployment Id:", 37, 45);
  Label4 = MakeLabel(tabAzure, "Label4", "API Version: ", 53, 74);
  txtAzureResourceName = MakeEdit(tabAzure, "txtAzureResourceName", 124, 13, 205);
  txtAzureDeploymentId = MakeEdit(tabAzure, "txtAzureDeploymentId", 124, 42, 205);
  txtAzureAPIVersion = MakeEdit(tabAzure, "txtAzureAPIVersion", 124, 71, 205);
  pageProvider->addTab(tabAzure, QStringLiteral("Azure"));
  pageProvider->setCurrentWidget(tabOpenAI);

  topColumn->addWidget(pnlProvider);
  topColumn->addWidget(pageProvider, 1);

  // Transcription page between the top panel and the log.
  PageControl1 = Make<QTabWidget>(client, "PageControl1");
  tabTranscription = Make<QWidget>(nullptr, "tabTranscription");
  btnTranscriptionStart = Make<QPushButton>(tabTranscription, "btnTranscriptionStart");
  btnTranscriptionStart->setText(QStringLiteral("Start"));
  btnTranscriptionStart->setGeometry(32, 16, 75, 25);
  btnTranscriptionStop = Make<QPushButton>(tabTranscription, "btnTranscriptionStop");
  btnTranscriptionStop->setText(QStringLiteral("Stop"));
  btnTranscriptionStop->setGeometry(32, 64, 75, 25);
  PageControl1->addTab(tabTranscription, QStringLiteral("RealTime - Transcription"));
  PageControl1->setCurrentWidget(tabTranscription);

  memoLog = Make<QPlainTextEdit>(client, "memoLog");
  memoLog->setReadOnly(true);
  memoLog->setFixedHeight(415);
  memoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  column->addWidget(pnlTop);
  column->addWidget(PageControl1, 1);
  column->addWidget(memoLog);

  resize(kClientWidth, kClientHeight);

  // Edits report every change of their text, typed or set by the program.
  connect(txtApiKey, &QLineEdit::textChanged, this, [this] { txtApiKeyChange(); });
  connect(txtAzureResourceName, &QLineEdit::textChanged, this,
          [this] { txtAzureResourceNameChange(); });
  connect(txtAzureDeploymentId, &QLineEdit::textChanged, this,
          [this] { txtAzureDeploymentIdChange(); });
  connect(txtAzureAPIVersion, &QLineEdit::textChanged, this,
          [this] { txtAzureAPIVersionChange(); });
  // Only a choice made by the user; the program calls the handler itself.
  connect(cboProvider, &QComboBox::activated, this, [this] { cboProviderChange(); });
  connect(btnTranscriptionStart, &QPushButton::clicked, this,
          [this] { btnTranscriptionStartClick(); });
  connect(btnTranscriptionStop, &QPushButton::clicked, this,
          [this] { btnTranscriptionStopClick(); });
}

void TfrmOpenAI_RealTime::CentreOnScreen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                  screen->availableGeometry()));
}

void TfrmOpenAI_RealTime::FormCreate() {
  for (int i = 1; i < pageProvider->count(); ++i) pageProvider->setTabVisible(i, false);
  LoadSettings();
}

void TfrmOpenAI_RealTime::FormDestroy() {
  try {
    SaveSettings();
  } catch (const std::exception& E) {
    qWarning("Settings not saved: %s", E.what());
  }
}

void TfrmOpenAI_RealTime::LoadSettings() {
  std::unique_ptr<TwpkIniFile> ini;
  try {
    ini = std::make_unique<TwpkIniFile>(FSettingsFileName);
  } catch (const std::exception& E) {
    // An unreadable file is treated as a missing one: every value takes its default.
    qWarning("Settings not loaded: %s", E.what());
    ini = std::make_unique<TwpkIniFile>(std::string());
  }
  LoadEdit(txtApiKey, ini->ReadString(kSectionRealTime, "API_KEY", ""),
           [this] { txtApiKeyChange(); });
  txtOrganization->setText(Q(ini->ReadString(kSectionRealTime, "ORGANIZATION", "")));

  int provider = ini->ReadInteger(kSectionRealTime, "PROVIDER", 0);
  if (provider < 0 || provider >= cboProvider->count()) provider = -1;
  cboProvider->setCurrentIndex(provider);
  cboProviderChange();

  const TwpkWSOpenAIAzure_Options& azure = FWSOpenAI->OpenAIOptions().AzureOptions();
  LoadEdit(txtAzureResourceName,
           ini->ReadString(kSectionAzure, "RESOURCE_NAME", azure.ResourceName()),
           [this] { txtAzureResourceNameChange(); });
  LoadEdit(txtAzureDeploymentId,
           ini->ReadString(kSectionAzure, "DEPLOYMENT_ID", azure.DeploymentId()),
           [this] { txtAzureDeploymentIdChange(); });
  LoadEdit(txtAzureAPIVersion, ini->ReadString(kSectionAzure, "API_VERSION", azure.APIVersion()),
           [this] { txtAzureAPIVersionChange(); });
}

void TfrmOpenAI_RealTime::SaveSettings() {
  TwpkIniFile ini(FSettingsFileName);
  ini.WriteString(kSectionRealTime, "API_KEY", S(txtApiKey->text()));
  ini.WriteString(kSectionRealTime, "ORGANIZATION", S(txtOrganization->text()));
  ini.WriteInteger(kSectionRealTime, "PROVIDER", cboProvider->currentIndex());
  ini.WriteString(kSectionAzure, "RESOURCE_NAME", S(txtAzureResourceName->text()));
  ini.WriteString(kSectionAzure, "DEPLOYMENT_ID", S(txtAzureDeploymentId->text()));
  ini.WriteString(kSectionAzure, "API_VERSION", S(txtAzureAPIVersion->text()));
}

void TfrmOpenAI_RealTime::cboProviderChange() {
  const bool azure = cboProvider->currentIndex() == 1;
  const int page = pageProvider->indexOf(azure ? tabAzure : tabOpenAI);
  FWSOpenAI->OpenAIOptions().SetProvider(azure ? wpkoaipAzure : wpkoaipOpenAI);
  // Show the chosen tab before hiding the others, so that the tab bar never
  // has to pick another current page of its own.
  pageProvider->setTabVisible(page, true);
  pageProvider->setCurrentIndex(page);
  for (int i = 0; i < pageProvider->count(); ++i)
    if (i != page) pageProvider->setTabVisible(i, false);
}

void TfrmOpenAI_RealTime::txtApiKeyChange() {
  FWSOpenAI->OpenAIOptions().SetApiKey(S(txtApiKey->text()));
}

void TfrmOpenAI_RealTime::txtAzureResourceNameChange() {
  FWSOpenAI->OpenAIOptions().AzureOptions().SetResourceName(S(txtAzureResourceName->text()));
}

void TfrmOpenAI_RealTime::txtAzureDeploymentIdChange() {
  FWSOpenAI->OpenAIOptions().AzureOptions().SetDeploymentId(S(txtAzureDeploymentId->text()));
}

void TfrmOpenAI_RealTime::txtAzureAPIVersionChange() {
  FWSOpenAI->OpenAIOptions().AzureOptions().SetAPIVersion(S(txtAzureAPIVersion->text()));
}

void TfrmOpenAI_RealTime::btnTranscriptionStartClick() {
  FWSOpenAI->OpenAIOptions().SetMethod(wpkoaimTranscription);
  // SEAM(client): assign the window's WebSocket client to WSOpenAI's Client
  // (attaching the component and computing the endpoint), then set the
  // client's Active to true.
}

void TfrmOpenAI_RealTime::btnTranscriptionStopClick() {
  // SEAM(client): set the window's WebSocket client's Active to false; the
  // component then stops the recorder on disconnect.
}

void TfrmOpenAI_RealTime::DoLog(const std::string& aText) { memoLog->appendPlainText(Q(aText)); }

}  // namespace wpk
