#include "app/main_window.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>

#include "app/qt_dispatcher.h"
#include "app/transcript_view.h"
#include "audio/wave_in.h"
#include "base/ini_file.h"
#include "base/settings_path.h"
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

std::function<std::vector<std::string>()> TfrmOpenAI_RealTime::CaptureDeviceNames =
    wpkCaptureDevices;

TfrmOpenAI_RealTime::TfrmOpenAI_RealTime(const std::string& aSettingsFile, QWidget* aParent)
    : QMainWindow(aParent),
      FSettingsFileName(aSettingsFile.empty() ? wpkSettingsFileName() : aSettingsFile) {
  wpkInstallQtDispatcher();
  setObjectName(QStringLiteral("frmOpenAI_RealTime"));
  CreateSession();
  CreateControls();
  CentreOnScreen();
  FormCreate();
}

TfrmOpenAI_RealTime::~TfrmOpenAI_RealTime() {
  FormDestroy();
  // The session ends without waiting for the service; nothing it reports
  // from here on reaches the controls.
  FSession->OnStateChange = nullptr;
  FSession->OnLog = nullptr;
  FSession->OnError = nullptr;
  FSession->OnPartial = nullptr;
  FSession->OnFinal = nullptr;
  FSession->OnLatency = nullptr;
  FSession.reset();
}

void TfrmOpenAI_RealTime::CreateSession() {
  FSession = std::make_unique<TwpkTranscriptionSession>();
  // The client's traffic log, secrets masked, in the working folder.
  FSession->SetTrafficLog("wsclient.txt");
  // The window's own initial method; Start selects transcription.
  FSession->WSOpenAI().OpenAIOptions().SetMethod(wpkoaimConverstation);
  FSession->OnStateChange = [this](TwpkTranscriptionState aState) { ShowState(aState); };
  FSession->OnLog = [this](const std::string& aLine) {
    DoLog(aLine);
    // Failures of the engine and of the capture are shown beside the
    // buttons as well (the session reports other failures through OnError).
    for (const char* prefix : {"#engine_error: ", "#audio_error: "}) {
      const std::string p(prefix);
      if (aLine.compare(0, p.size(), p) == 0) ShowError(aLine.substr(p.size()));
    }
  };
  FSession->OnError = [this](const std::string& aText) { ShowError(aText); };
  FSession->OnPartial = [this](const std::string& aItemId, const std::string& aText) {
    FTranscriptView->SetPartial(aItemId, aText);
  };
  FSession->OnFinal = [this](const std::string& aItemId, const std::string& aText) {
    FTranscriptView->SetFinal(aItemId, aText);
  };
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
  cboProvider->addItems(
      {QStringLiteral("OpenAI"), QStringLiteral("Azure"), QStringLiteral("Local (offline)")});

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

  tabLocal = Make<QWidget>(nullptr, "tabLocal");
  lblLocal = MakeLabel(tabLocal, "lblLocal",
                       "Transcribes on this computer with the offline engine; "
                       "no account is needed and the API key is not sent.",
                       12, 10);
  pageProvider->addTab(tabLocal, QStringLiteral("Local (offline)"));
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

  // The session's state and input level beside the buttons, its options
  // further right; a grid keeps captions and fields apart in any font.
  auto* options = Make<QWidget>(tabTranscription, "pnlTranscriptionOptions");
  auto* grid = new QGridLayout(options);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(6);
  lblStatusCaption = MakeLabel(options, "lblStatusCaption", "Status:", 0, 0);
  lblStatus = MakeLabel(options, "lblStatus", "Stopped", 0, 0);
  QFont bold = lblStatus->font();
  bold.setBold(true);
  lblStatus->setFont(bold);
  lblStatus->setMinimumWidth(lblStatus->fontMetrics().horizontalAdvance(
                                 QStringLiteral("Reconnecting")) + 8);
  lblError = MakeLabel(tabTranscription, "lblError", "", 32, 112);
  lblError->setStyleSheet(QStringLiteral("QLabel { color: #b00020; }"));
  lblError->setWordWrap(true);
  lblError->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lblError->hide();
  lblInputLevel = MakeLabel(options, "lblInputLevel", "Input level:", 0, 0);
  pbInputLevel = Make<QProgressBar>(options, "pbInputLevel");
  pbInputLevel->setRange(0, 100);
  pbInputLevel->setValue(0);
  pbInputLevel->setTextVisible(false);
  pbInputLevel->setFixedSize(160, 16);
  lblModel = MakeLabel(options, "lblModel", "Model:", 0, 0);
  cboModel = Make<QComboBox>(options, "cboModel");
  cboModel->setEditable(true);
  cboModel->setInsertPolicy(QComboBox::NoInsert);
  for (const std::string& model : wpkTranscriptionModels()) cboModel->addItem(Q(model));
  cboModel->setCurrentIndex(-1);
  cboModel->setFixedSize(220, kEditHeight);
  lblLanguage = MakeLabel(options, "lblLanguage", "Language:", 0, 0);
  txtLanguage = Make<QLineEdit>(options, "txtLanguage");
  txtLanguage->setFixedSize(80, kEditHeight);
  txtLanguage->setPlaceholderText(QStringLiteral("auto"));
  txtLanguage->setToolTip(QStringLiteral(
      "Language of the speech as an ISO-639-1 code (en, de, fr, ...); empty: detected"));
  lblInputDevice = MakeLabel(options, "lblInputDevice", "Input device:", 0, 0);
  cboInputDevice = Make<QComboBox>(options, "cboInputDevice");
  cboInputDevice->setEditable(false);
  cboInputDevice->setFixedSize(320, kEditHeight);
  cboInputDevice->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  FillInputDevices();
  lblProxy = MakeLabel(options, "lblProxy", "Proxy:", 0, 0);
  txtProxy = Make<QLineEdit>(options, "txtProxy");
  txtProxy->setFixedSize(320, kEditHeight);
  txtProxy->setPlaceholderText(QStringLiteral("from https_proxy / all_proxy"));
  txtProxy->setToolTip(QStringLiteral(
      "Proxy to reach the service through: http://[user:password@]host:port, "
      "socks4://host:port, socks4a://host:port or socks5://[user:password@]host:port; "
      "empty: the https_proxy, all_proxy and no_proxy environment variables"));

  grid->addWidget(lblStatusCaption, 0, 0);
  grid->addWidget(lblStatus, 0, 1);
  grid->addWidget(lblInputLevel, 1, 0);
  grid->addWidget(pbInputLevel, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);
  grid->setColumnMinimumWidth(2, 40);
  grid->addWidget(lblModel, 0, 3);
  grid->addWidget(cboModel, 0, 4, Qt::AlignLeft);
  grid->addWidget(lblLanguage, 1, 3);
  grid->addWidget(txtLanguage, 1, 4, Qt::AlignLeft);
  grid->addWidget(lblInputDevice, 2, 3);
  grid->addWidget(cboInputDevice, 2, 4, Qt::AlignLeft);
  grid->addWidget(lblProxy, 3, 3);
  grid->addWidget(txtProxy, 3, 4, Qt::AlignLeft);
  options->setGeometry(QRect(QPoint(140, 16), options->sizeHint()));
  lblError->setGeometry(32, options->geometry().bottom() + 12, 1000, 40);

  PageControl1->addTab(tabTranscription, QStringLiteral("RealTime - Transcription"));
  PageControl1->setCurrentWidget(tabTranscription);

  // The log and, beside it, the transcript.
  splLog = Make<QSplitter>(client, "splLog");
  splLog->setOrientation(Qt::Horizontal);
  splLog->setChildrenCollapsible(false);
  splLog->setFixedHeight(415);
  memoLog = Make<QPlainTextEdit>(splLog, "memoLog");
  memoLog->setReadOnly(true);
  memoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  FTranscriptView = new TwpkTranscriptView(splLog);
  splLog->addWidget(memoLog);
  splLog->addWidget(FTranscriptView);
  splLog->setSizes({kClientWidth / 2, kClientWidth - kClientWidth / 2});

  column->addWidget(pnlTop);
  column->addWidget(PageControl1, 1);
  column->addWidget(splLog);

  tmrInputLevel = new QTimer(this);
  tmrInputLevel->setObjectName(QStringLiteral("tmrInputLevel"));
  tmrInputLevel->setInterval(kLevelIntervalMs);
  connect(tmrInputLevel, &QTimer::timeout, this, [this] { UpdateInputLevel(); });
  ShowState(tssStopped);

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
  connect(cboModel, &QComboBox::currentTextChanged, this, [this] { cboModelChange(); });
  connect(txtLanguage, &QLineEdit::textChanged, this, [this] { txtLanguageChange(); });
  connect(txtProxy, &QLineEdit::textChanged, this, [this] { txtProxyChange(); });
  connect(cboInputDevice, &QComboBox::activated, this, [this] { cboInputDeviceChange(); });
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
  TwpkTranscriptionSettings settings;
  try {
    const TwpkIniFile ini(FSettingsFileName);
    settings.Load(ini);
  } catch (const std::exception& E) {
    // An unreadable file is treated as a missing one: every value takes its default.
    qWarning("Settings not loaded: %s", E.what());
    settings.Load(TwpkIniFile(std::string()));
  }
  // The session takes every value; the fields below then show them, and
  // their change handlers copy them into the options as typing does.
  FSession->ApplySettings(settings);
  LoadEdit(txtApiKey, settings.ApiKey, [this] { txtApiKeyChange(); });
  txtOrganization->setText(Q(settings.Organization));
  cboProvider->setCurrentIndex(settings.Provider >= 0 && settings.Provider < cboProvider->count()
                                   ? settings.Provider
                                   : -1);
  cboProviderChange();
  LoadEdit(txtAzureResourceName, settings.AzureResourceName,
           [this] { txtAzureResourceNameChange(); });
  LoadEdit(txtAzureDeploymentId, settings.AzureDeploymentId,
           [this] { txtAzureDeploymentIdChange(); });
  LoadEdit(txtAzureAPIVersion, settings.AzureAPIVersion, [this] { txtAzureAPIVersionChange(); });
  // The model after the protocol: an empty one stands for the protocol's default.
  const QString model = Q(settings.Model);
  if (cboModel->currentText() == model)
    cboModelChange();
  else
    cboModel->setCurrentText(model);
  LoadEdit(txtLanguage, settings.Language, [this] { txtLanguageChange(); });
  LoadEdit(txtProxy, settings.Proxy, [this] { txtProxyChange(); });
  SelectInputDevice(settings.InputDevice);
  cboInputDeviceChange();
}

void TfrmOpenAI_RealTime::SaveSettings() {
  TwpkTranscriptionSettings settings;
  settings.ApiKey = S(txtApiKey->text());
  settings.Organization = S(txtOrganization->text());
  settings.Provider = cboProvider->currentIndex();
  settings.AzureResourceName = S(txtAzureResourceName->text());
  settings.AzureDeploymentId = S(txtAzureDeploymentId->text());
  settings.AzureAPIVersion = S(txtAzureAPIVersion->text());
  settings.Protocol = FSession->WSOpenAI().OpenAIOptions().Protocol();
  settings.Model = S(cboModel->currentText().trimmed());
  settings.Language = S(txtLanguage->text().trimmed());
  settings.Proxy = S(txtProxy->text().trimmed());
  settings.RootCertFile = FSession->RootCertFile();
  settings.LocalAddress = FSession->LocalAddress();
  settings.InputDevice = FSession->InputDevice();
  TwpkIniFile ini(FSettingsFileName);
  settings.Save(ini);
}

void TfrmOpenAI_RealTime::cboProviderChange() {
  const int index = cboProvider->currentIndex();
  QWidget* tab = tabOpenAI;
  TwpkWSAPIOpenAIProvider provider = wpkoaipOpenAI;
  if (index == kProviderAzure) {
    tab = tabAzure;
    provider = wpkoaipAzure;
  } else if (index == kProviderLocal) {
    tab = tabLocal;
    provider = wpkoaipLocal;
  }
  const int page = pageProvider->indexOf(tab);
  FSession->WSOpenAI().OpenAIOptions().SetProvider(provider);
  ApplyApiKey();
  // Show the chosen tab before hiding the others, so that the tab bar never
  // has to pick another current page of its own.
  pageProvider->setTabVisible(page, true);
  pageProvider->setCurrentIndex(page);
  for (int i = 0; i < pageProvider->count(); ++i)
    if (i != page) pageProvider->setTabVisible(i, false);
}

void TfrmOpenAI_RealTime::txtApiKeyChange() { ApplyApiKey(); }

void TfrmOpenAI_RealTime::ApplyApiKey() {
  auto& options = FSession->WSOpenAI().OpenAIOptions();
  options.SetApiKey(options.Provider() == wpkoaipLocal ? std::string() : S(txtApiKey->text()));
}

TwpkWSOpenAIAzure_Options& TfrmOpenAI_RealTime::Azure() {
  return FSession->WSOpenAI().OpenAIOptions().AzureOptions();
}

void TfrmOpenAI_RealTime::txtAzureResourceNameChange() {
  Azure().SetResourceName(S(txtAzureResourceName->text()));
}

void TfrmOpenAI_RealTime::txtAzureDeploymentIdChange() {
  Azure().SetDeploymentId(S(txtAzureDeploymentId->text()));
}

void TfrmOpenAI_RealTime::txtAzureAPIVersionChange() {
  Azure().SetAPIVersion(S(txtAzureAPIVersion->text()));
}

void TfrmOpenAI_RealTime::cboModelChange() {
  auto& options = FSession->WSOpenAI().OpenAIOptions();
  const std::string model = S(cboModel->currentText().trimmed());
  const std::string fallback = wpkDefaultTranscriptionModel(options.Protocol());
  options.InputAudio().SetModel(model.empty() ? fallback : model);
  cboModel->lineEdit()->setPlaceholderText(Q("default: " + fallback));
}

void TfrmOpenAI_RealTime::txtLanguageChange() {
  FSession->WSOpenAI().OpenAIOptions().InputAudio().SetLanguage(S(txtLanguage->text().trimmed()));
}

void TfrmOpenAI_RealTime::txtProxyChange() { FSession->SetProxy(S(txtProxy->text().trimmed())); }

void TfrmOpenAI_RealTime::cboInputDeviceChange() {
  // Item 0 is the default device; the others carry their device's name.
  const int index = cboInputDevice->currentIndex();
  FSession->SetInputDevice(index > 0 ? S(cboInputDevice->itemData(index).toString())
                                     : std::string());
}

void TfrmOpenAI_RealTime::FillInputDevices() {
  cboInputDevice->clear();
  cboInputDevice->addItem(QStringLiteral("Default input device"), QString());
  std::vector<std::string> names;
  try {
    if (CaptureDeviceNames) names = CaptureDeviceNames();
  } catch (const std::exception& E) {
    qWarning("Capture devices not listed: %s", E.what());
  }
  for (const std::string& name : names) cboInputDevice->addItem(Q(name), Q(name));
  cboInputDevice->setCurrentIndex(0);
}

void TfrmOpenAI_RealTime::SelectInputDevice(const std::string& aName) {
  if (aName.empty()) {
    cboInputDevice->setCurrentIndex(0);
    return;
  }
  int index = cboInputDevice->findData(Q(aName));
  if (index <= 0) {
    // A device that is not there now (unplugged): kept as the choice.
    cboInputDevice->addItem(Q(aName + " (not found)"), Q(aName));
    index = cboInputDevice->count() - 1;
  }
  cboInputDevice->setCurrentIndex(index);
}

void TfrmOpenAI_RealTime::ShowState(TwpkTranscriptionState aState) {
  const bool changed = aState != FState;
  FState = aState;
  lblStatus->setText(QString::fromLatin1(wpkTranscriptionStateText(aState)));
  const bool running = aState != tssStopped;
  if (aState == tssListening) ShowError(std::string());  // (re)connected: the failure is over
  btnTranscriptionStart->setEnabled(!running);
  btnTranscriptionStop->setEnabled(running);
  // What Start reads stays as it is while the session runs.
  for (QWidget* field : std::initializer_list<QWidget*>{cboModel, txtLanguage, cboInputDevice, txtProxy})
    field->setEnabled(!running);
  if (running) {
    if (!tmrInputLevel->isActive()) tmrInputLevel->start();
  } else {
    tmrInputLevel->stop();
    pbInputLevel->setValue(0);
  }
  if (changed) emit StateChanged(int(aState));
}

void TfrmOpenAI_RealTime::ShowError(const std::string& aText) {
  lblError->setText(Q(aText));
  lblError->setToolTip(Q(aText));
  lblError->setVisible(!aText.empty());
}

int TfrmOpenAI_RealTime::LevelMeterValue(int32_t aLevel) {
  if (aLevel <= 0) return 0;
  const double dB = 20.0 * std::log10(std::min(aLevel, 100) / 100.0);
  return std::clamp(int(std::lround((dB + kLevelMeterRangeDb) * 100.0 / kLevelMeterRangeDb)), 0,
                    100);
}

void TfrmOpenAI_RealTime::UpdateInputLevel() {
  pbInputLevel->setValue(LevelMeterValue(FSession->InputLevel()));
}

void TfrmOpenAI_RealTime::btnTranscriptionStartClick() {
  if (FSession->Running()) return;
  ShowError(std::string());
  FSession->WSOpenAI().OpenAIOptions().SetMethod(wpkoaimTranscription);
  FSession->Start();
}

void TfrmOpenAI_RealTime::btnTranscriptionStopClick() { FSession->Stop(); }

void TfrmOpenAI_RealTime::DoLog(const std::string& aText) { memoLog->appendPlainText(Q(aText)); }

}  // namespace wpk
