#include "app/main_window.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/transcript_view.h"
#include "audio/audio_recorder_wave.h"
#include "base/dispatcher.h"
#include "client/ws_client.h"
#include "realtime/realtime_hosts.h"
#include "realtime/ws_apis.h"
#include "support/temp_folder.h"

namespace wpk {
namespace {

using test::ReadAll;
using test::WriteAll;

constexpr const char* kFakeKey = "test-key-123";

class MainWindowTest : public ::testing::Test {
protected:
  // Start must never reach a real service: the realtime hosts point at a
  // loopback port nobody listens on, and the traffic log goes to the
  // temporary folder.
  void SetUp() override {
    FHost = wpkOpenAIRealtimeHost();
    FSuffix = wpkAzureHostSuffix();
    wpkSetOpenAIRealtimeHost("127.0.0.1:9");
    wpkSetAzureHostSuffix("127.0.0.1:9");
    FOldDir = std::filesystem::current_path();
    std::filesystem::current_path(FFolder.Path());
  }
  void TearDown() override {
    std::filesystem::current_path(FOldDir);
    wpkSetOpenAIRealtimeHost(FHost);
    wpkSetAzureHostSuffix(FSuffix);
  }

  // A window over FIni.  A test that wrote no settings gets the OpenAI
  // provider chosen (a file without key and provider is a first run, which
  // selects the Local provider; OpenFresh opens on no file at all).
  std::unique_ptr<TfrmOpenAI_RealTime> Open(bool aShow = false) {
    if (!std::filesystem::exists(FIni)) WriteAll(FIni, "[OpenAI_RealTime]\nPROVIDER=0\n");
    return OpenFresh(aShow);
  }
  std::unique_ptr<TfrmOpenAI_RealTime> OpenFresh(bool aShow = false) {
    auto w = std::make_unique<TfrmOpenAI_RealTime>(FIni);
    if (aShow) {
      w->show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    }
    return w;
  }

  template <class T>
  static T* Find(TfrmOpenAI_RealTime& w, const char* aName) {
    T* c = w.findChild<T*>(QString::fromLatin1(aName));
    EXPECT_NE(c, nullptr) << aName;
    return c;
  }

  static std::string Text(TfrmOpenAI_RealTime& w, const char* aEdit) {
    return Find<QLineEdit>(w, aEdit)->text().toStdString();
  }

  // Index of the only visible tab of pageProvider, -1 when not exactly one.
  static int OnlyVisibleProviderTab(TfrmOpenAI_RealTime& w) {
    auto* pages = Find<QTabWidget>(w, "pageProvider");
    int visible = -1;
    for (int i = 0; i < pages->count(); ++i) {
      if (!pages->isTabVisible(i)) continue;
      if (visible >= 0) return -1;
      visible = i;
    }
    return visible;
  }

  static void ExpectProvider(TfrmOpenAI_RealTime& w, TwpkWSAPIOpenAIProvider aProvider) {
    auto* pages = Find<QTabWidget>(w, "pageProvider");
    const char* tab = aProvider == wpkoaipAzure   ? "tabAzure"
                      : aProvider == wpkoaipLocal ? "tabLocal"
                                                  : "tabOpenAI";
    EXPECT_EQ(w.WSOpenAI().OpenAIOptions().Provider(), aProvider);
    EXPECT_EQ(OnlyVisibleProviderTab(w), pages->indexOf(Find<QWidget>(w, tab)));
    EXPECT_EQ(pages->currentWidget()->objectName().toStdString(), tab);
  }

  test::TempFolder FFolder;
  std::string FIni = FFolder.File("wpkOpenAI_RealTime.ini");
  std::string FHost, FSuffix;
  std::filesystem::path FOldDir;
};

// A first run (no settings file): the Local provider, which needs no account.
TEST_F(MainWindowTest, MissingSettingsFileGivesDefaultsAndClosingWritesAllKeys) {
  {
    auto w = OpenFresh();
    EXPECT_EQ(Text(*w, "txtApiKey"), "");
    EXPECT_EQ(Text(*w, "txtOrganization"), "");
    EXPECT_EQ(Find<QComboBox>(*w, "cboProvider")->currentIndex(), 2);
    ExpectProvider(*w, wpkoaipLocal);
    EXPECT_EQ(Text(*w, "txtAzureResourceName"), "");
    EXPECT_EQ(Text(*w, "txtAzureDeploymentId"), "");
    EXPECT_EQ(Text(*w, "txtAzureAPIVersion"), "2024-05-15");

    const auto& o = w->WSOpenAI().OpenAIOptions();
    EXPECT_EQ(o.ApiKey(), "");
    EXPECT_EQ(o.AzureOptions().APIVersion(), "2024-05-15");
    // No model chosen: the current protocol shape's default.
    EXPECT_EQ(o.InputAudio().Model(), "gpt-live-transcribe");
    EXPECT_EQ(o.InputAudio().Language(), "en");
    EXPECT_EQ(o.Method(), wpkoaimConverstation);
    EXPECT_EQ(o.Protocol(), wpkoapGA);
    EXPECT_EQ(w->Session().RootCertFile(), "");
    EXPECT_EQ(w->LocalAddress(), "");
    EXPECT_FALSE(std::filesystem::exists(FIni)) << "loading must not create the file";
  }
  // The six keys in their order, the newer ones among them.
  EXPECT_EQ(ReadAll(FIni),
            "[OpenAI_RealTime]\nAPI_KEY=\nORGANIZATION=\nPROVIDER=2\nPROTOCOL=0\nMODEL=\n"
            "LANGUAGE=en\nROOT_CERT_FILE=\nPROXY=\nLOCAL_ADDRESS=\nINPUT_DEVICE=\n\n"
            "[AZURE]\nRESOURCE_NAME=\nDEPLOYMENT_ID=\nAPI_VERSION=2024-05-15\n");
  EXPECT_EQ(test::FileMode(FIni), 0600u);
}

// Only a file with neither an API key nor a provider is a first run.
TEST_F(MainWindowTest, FirstRunSelectsTheLocalProvider) {
  const struct {
    const char* Stored;
    int Index;
    TwpkWSAPIOpenAIProvider Provider;
  } cases[] = {
      {"", 2, wpkoaipLocal},
      {"[OpenAI_RealTime]\nORGANIZATION=org\n", 2, wpkoaipLocal},
      {"[OpenAI_RealTime]\nAPI_KEY=test-key-123\n", 0, wpkoaipOpenAI},
      {"[OpenAI_RealTime]\nPROVIDER=0\n", 0, wpkoaipOpenAI},
      {"[OpenAI_RealTime]\nPROVIDER=1\n", 1, wpkoaipAzure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored);
    WriteAll(FIni, c.Stored);
    auto w = OpenFresh();
    EXPECT_EQ(Find<QComboBox>(*w, "cboProvider")->currentIndex(), c.Index);
    ExpectProvider(*w, c.Provider);
  }
}

TEST_F(MainWindowTest, StoredValuesReachFieldsAndOptions) {
  WriteAll(FIni,
           "[OpenAI_RealTime]\nAPI_KEY=test-key-123\nORGANIZATION=org-test\nPROVIDER=1\n"
           "[AZURE]\nRESOURCE_NAME=my-res\nDEPLOYMENT_ID=my-dep\nAPI_VERSION=2024-10-01\n");
  auto w = Open();
  EXPECT_EQ(Text(*w, "txtApiKey"), kFakeKey);
  EXPECT_EQ(Text(*w, "txtOrganization"), "org-test");
  EXPECT_EQ(Find<QComboBox>(*w, "cboProvider")->currentIndex(), 1);
  ExpectProvider(*w, wpkoaipAzure);  // before any Start

  const auto& o = w->WSOpenAI().OpenAIOptions();
  EXPECT_EQ(o.ApiKey(), kFakeKey);
  EXPECT_EQ(o.AzureOptions().ResourceName(), "my-res");
  EXPECT_EQ(o.AzureOptions().DeploymentId(), "my-dep");
  EXPECT_EQ(o.AzureOptions().APIVersion(), "2024-10-01");
}

TEST_F(MainWindowTest, EmptyStoredApiVersionStaysEmpty) {
  WriteAll(FIni, "[AZURE]\nAPI_VERSION=\n");
  auto w = Open();
  EXPECT_EQ(Text(*w, "txtAzureAPIVersion"), "");
  EXPECT_EQ(w->WSOpenAI().OpenAIOptions().AzureOptions().APIVersion(), "");
}

TEST_F(MainWindowTest, StoredProviderValues) {
  const struct {
    const char* stored;
    int index;
    TwpkWSAPIOpenAIProvider provider;
  } cases[] = {{"0", 0, wpkoaipOpenAI},  {"1", 1, wpkoaipAzure},   {"2", 2, wpkoaipLocal},
               {"-1", -1, wpkoaipOpenAI}, {"3", -1, wpkoaipOpenAI}, {"7", -1, wpkoaipOpenAI},
               {"abc", 0, wpkoaipOpenAI}, {"", 0, wpkoaipOpenAI}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("PROVIDER=") + c.stored);
    WriteAll(FIni, std::string("[OpenAI_RealTime]\nPROVIDER=") + c.stored + "\n");
    {
      auto w = Open();
      EXPECT_EQ(Find<QComboBox>(*w, "cboProvider")->currentIndex(), c.index);
      ExpectProvider(*w, c.provider);
    }
    // Saved back as the selected index.
    EXPECT_NE(ReadAll(FIni).find("PROVIDER=" + std::to_string(c.index) + "\n"),
              std::string::npos)
        << ReadAll(FIni);
  }
}

TEST_F(MainWindowTest, SavingKeepsForeignContentAndWritesCurrentFields) {
  WriteAll(FIni, "; my notes\n[OpenAI_RealTime]\nAPI_KEY=old\nOTHER=x\n[Mine]\nA=1\n");
  {
    auto w = Open();
    Find<QLineEdit>(*w, "txtApiKey")->setText(QString::fromLatin1(kFakeKey));
    Find<QLineEdit>(*w, "txtOrganization")->setText(QStringLiteral("org = with blanks "));
    Find<QLineEdit>(*w, "txtAzureResourceName")->setText(QStringLiteral("res"));
    Find<QLineEdit>(*w, "txtAzureDeploymentId")->setText(QStringLiteral("dep"));
    Find<QLineEdit>(*w, "txtAzureAPIVersion")->setText(QStringLiteral("2025-01-01"));
  }
  EXPECT_EQ(ReadAll(FIni),
            "; my notes\n[OpenAI_RealTime]\nAPI_KEY=test-key-123\nOTHER=x\n"
            "ORGANIZATION=org = with blanks \nPROVIDER=0\nPROTOCOL=0\nMODEL=\nLANGUAGE=en\n"
            "ROOT_CERT_FILE=\nPROXY=\nLOCAL_ADDRESS=\nINPUT_DEVICE=\n[Mine]\nA=1\n\n"
            "[AZURE]\nRESOURCE_NAME=res\nDEPLOYMENT_ID=dep\nAPI_VERSION=2025-01-01\n");
  // And a new window reads them back.
  auto w = Open();
  EXPECT_EQ(Text(*w, "txtOrganization"), "org = with blanks ");
  EXPECT_EQ(w->WSOpenAI().OpenAIOptions().AzureOptions().DeploymentId(), "dep");
}

TEST_F(MainWindowTest, EveryKeystrokeInApiVersionReachesTheOption) {
  auto w = Open(true);
  auto* edit = Find<QLineEdit>(*w, "txtAzureAPIVersion");
  const auto& azure = w->WSOpenAI().OpenAIOptions().AzureOptions();
  edit->setFocus();
  edit->end(false);
  for (char c : std::string("-x1")) {
    QTest::keyClick(edit, c);
    EXPECT_EQ(azure.APIVersion(), edit->text().toStdString());
  }
  EXPECT_EQ(azure.APIVersion(), "2024-05-15-x1");
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(azure.APIVersion(), "2024-05-15-x");

  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  EXPECT_EQ(edit->text(), QString());
  EXPECT_EQ(azure.APIVersion(), "") << "clearing must not restore the default";
}

TEST_F(MainWindowTest, AzureEditsReachTheirOptions) {
  auto w = Open(true);
  QTest::keyClicks(Find<QLineEdit>(*w, "txtAzureResourceName"), "res-1");
  QTest::keyClicks(Find<QLineEdit>(*w, "txtAzureDeploymentId"), "dep-1");
  const auto& azure = w->WSOpenAI().OpenAIOptions().AzureOptions();
  EXPECT_EQ(azure.ResourceName(), "res-1");
  EXPECT_EQ(azure.DeploymentId(), "dep-1");
}

TEST_F(MainWindowTest, ApiKeyEditIsMaskedAndReachesTheOption) {
  auto w = Open(true);
  auto* edit = Find<QLineEdit>(*w, "txtApiKey");
  EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
  QTest::keyClicks(edit, kFakeKey);
  EXPECT_EQ(w->WSOpenAI().OpenAIOptions().ApiKey(), kFakeKey);
  EXPECT_EQ(edit->displayText(), QString(12, QLatin1Char('*')));
}

TEST_F(MainWindowTest, TypingTheOrganizationChangesNoOption) {
  WriteAll(FIni, "[OpenAI_RealTime]\nAPI_KEY=test-key-123\nPROVIDER=1\n");
  auto w = Open(true);
  const TwpkWS_API_OpenAI_Options before = w->WSOpenAI().OpenAIOptions();
  const TwpkWSOpenAIAzure_Options azureBefore = w->WSOpenAI().OpenAIOptions().AzureOptions();
  QTest::keyClicks(Find<QLineEdit>(*w, "txtOrganization"), "org-typed");
  EXPECT_EQ(Text(*w, "txtOrganization"), "org-typed");

  const auto& o = w->WSOpenAI().OpenAIOptions();
  EXPECT_EQ(o.ApiKey(), before.ApiKey());
  EXPECT_EQ(o.Method(), before.Method());
  EXPECT_EQ(o.Provider(), wpkoaipAzure);
  EXPECT_EQ(o.InputAudio().Model(), before.InputAudio().Model());
  EXPECT_EQ(o.InputAudio().Language(), before.InputAudio().Language());
  EXPECT_EQ(o.InputAudio().Prompt(), before.InputAudio().Prompt());
  EXPECT_EQ(o.AzureOptions().ResourceName(), azureBefore.ResourceName());
  EXPECT_EQ(o.AzureOptions().DeploymentId(), azureBefore.DeploymentId());
  EXPECT_EQ(o.AzureOptions().APIVersion(), azureBefore.APIVersion());
}

TEST_F(MainWindowTest, PickingAProviderSwitchesTabAndProvider) {
  auto w = Open(true);
  auto* combo = Find<QComboBox>(*w, "cboProvider");
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Down);  // the user picks "Azure"
  EXPECT_EQ(combo->currentIndex(), 1);
  ExpectProvider(*w, wpkoaipAzure);
  QTest::keyClick(combo, Qt::Key_Up);  // and "OpenAI" again
  EXPECT_EQ(combo->currentIndex(), 0);
  ExpectProvider(*w, wpkoaipOpenAI);

  // A selection made by the program is no user choice: nothing follows it.
  combo->setCurrentIndex(1);
  ExpectProvider(*w, wpkoaipOpenAI);
}

TEST_F(MainWindowTest, StartSelectsTranscription) {
  auto w = Open(true);
  EXPECT_EQ(w->WSOpenAI().OpenAIOptions().Method(), wpkoaimConverstation);
  QTest::mouseClick(Find<QPushButton>(*w, "btnTranscriptionStart"), Qt::LeftButton);
  EXPECT_EQ(w->WSOpenAI().OpenAIOptions().Method(), wpkoaimTranscription);
  QTest::mouseClick(Find<QPushButton>(*w, "btnTranscriptionStop"), Qt::LeftButton);
  EXPECT_EQ(w->WSOpenAI().OpenAIOptions().Method(), wpkoaimTranscription);
}

TEST_F(MainWindowTest, WindowAndControls) {
  auto w = Open(true);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("OpenAI RealTime API - Norvane Software"));
  EXPECT_EQ(w->centralWidget()->size(), QSize(1105, 839));
  EXPECT_EQ(w->font().family(), QStringLiteral("Segoe UI"));
  EXPECT_EQ(w->font().pointSize(), 9);
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    const QPoint offset = w->geometry().center() - s->availableGeometry().center();
    EXPECT_LE(offset.manhattanLength(), 20) << "window is not centred";
  }

  // name, parent, caption, geometry (an empty size: the label's own size)
  const struct {
    const char* name;
    const char* parent;
    const char* caption;
    QRect geometry;
  } controls[] = {
      {"lblApiKey", "pnlProvider", "API Key:", QRect(44, 16, 0, 0)},
      {"txtApiKey", "pnlProvider", "", QRect(93, 13, 409, 23)},
      {"Label1", "pnlProvider", "Provider:", QRect(536, 16, 0, 0)},
      {"cboProvider", "pnlProvider", nullptr, QRect(589, 13, 145, 23)},
      {"lblOrganization", "tabOpenAI", "Organization:", QRect(12, 10, 0, 0)},
      {"txtOrganization", "tabOpenAI", "", QRect(89, 7, 225, 23)},
      {"Label2", "tabAzure", "Resource Name:", QRect(32, 16, 0, 0)},
      {"Label3", "tabAzure", "Deployment Id:", QRect(37, 45, 0, 0)},
      {"Label4", "tabAzure", "API Version: ", QRect(53, 74, 0, 0)},
      {"txtAzureResourceName", "tabAzure", nullptr, QRect(124, 13, 205, 23)},
      {"txtAzureDeploymentId", "tabAzure", nullptr, QRect(124, 42, 205, 23)},
      {"txtAzureAPIVersion", "tabAzure", nullptr, QRect(124, 71, 205, 23)},
      {"btnTranscriptionStart", "tabTranscription", "Start", QRect(32, 16, 75, 25)},
      {"btnTranscriptionStop", "tabTranscription", "Stop", QRect(32, 64, 75, 25)},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.name);
    auto* widget = Find<QWidget>(*w, c.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->parentWidget()->objectName().toStdString(), c.parent);
    EXPECT_EQ(widget->pos(), c.geometry.topLeft());
    if (!c.geometry.size().isEmpty()) {
      EXPECT_EQ(widget->size(), c.geometry.size());
    }
    if (!c.caption) continue;
    QString caption;
    if (auto* l = qobject_cast<QLabel*>(widget)) caption = l->text();
    if (auto* e = qobject_cast<QLineEdit*>(widget)) caption = e->text();
    if (auto* b = qobject_cast<QPushButton*>(widget)) caption = b->text();
    EXPECT_EQ(caption.toStdString(), c.caption);
  }

  auto* combo = Find<QComboBox>(*w, "cboProvider");
  EXPECT_FALSE(combo->isEditable());
  ASSERT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->itemText(0), QStringLiteral("OpenAI"));
  EXPECT_EQ(combo->itemText(1), QStringLiteral("Azure"));
  EXPECT_EQ(combo->itemText(2), QStringLiteral("Local (offline)"));

  // Tabbed pages and their captions.
  auto* provider = Find<QTabWidget>(*w, "pageProvider");
  EXPECT_EQ(provider->parentWidget()->objectName(), QStringLiteral("pnlTop"));
  EXPECT_EQ(provider->tabText(0), QStringLiteral("OpenAI"));
  EXPECT_EQ(provider->tabText(1), QStringLiteral("Azure"));
  EXPECT_EQ(provider->widget(0)->objectName(), QStringLiteral("tabOpenAI"));
  EXPECT_EQ(provider->widget(1)->objectName(), QStringLiteral("tabAzure"));
  EXPECT_EQ(provider->tabText(2), QStringLiteral("Local (offline)"));
  EXPECT_EQ(provider->widget(2)->objectName(), QStringLiteral("tabLocal"));
  auto* pages = Find<QTabWidget>(*w, "PageControl1");
  ASSERT_EQ(pages->count(), 1);
  EXPECT_EQ(pages->tabText(0), QStringLiteral("RealTime - Transcription"));
  EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("tabTranscription"));

  // Vertical arrangement: pnlTop (185, with pnlProvider 48 at its top), then
  // PageControl1, then the bottom row (415): memoLog at its left, the
  // transcript beside it; all full width.
  const QWidget* client = w->centralWidget();
  auto* top = Find<QFrame>(*w, "pnlTop");
  auto* providerPanel = Find<QFrame>(*w, "pnlProvider");
  auto* log = Find<QPlainTextEdit>(*w, "memoLog");
  auto* transcript = &w->TranscriptView();
  EXPECT_EQ(top->geometry(), QRect(0, 0, 1105, 185));
  const QRect inside = top->contentsRect();  // within pnlTop's border
  EXPECT_EQ(providerPanel->geometry(), QRect(inside.topLeft(), QSize(inside.width(), 48)));
  EXPECT_EQ(provider->geometry(),
            QRect(inside.left(), inside.top() + 48, inside.width(), inside.height() - 48));
  const QRect logArea(log->mapTo(client, QPoint(0, 0)), log->size());
  const QRect transcriptArea(transcript->mapTo(client, QPoint(0, 0)), transcript->size());
  EXPECT_EQ(logArea.topLeft(), QPoint(0, client->height() - 415));
  EXPECT_EQ(logArea.height(), 415);
  EXPECT_EQ(transcriptArea.top(), logArea.top());
  EXPECT_EQ(transcriptArea.height(), 415);
  EXPECT_GT(transcriptArea.left(), logArea.right());
  EXPECT_EQ(transcriptArea.right(), 1104);
  EXPECT_GE(logArea.width(), 400);
  EXPECT_GE(transcriptArea.width(), 400);
  EXPECT_EQ(pages->geometry(), QRect(0, 185, 1105, client->height() - 185 - 415));

  EXPECT_TRUE(log->isReadOnly());
  EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_TRUE(log->toPlainText().isEmpty());
}

TEST_F(MainWindowTest, TranscriptionPageControlsDoNotOverlap) {
  auto w = Open(true);
  auto* page = Find<QWidget>(*w, "tabTranscription");
  EXPECT_EQ(Find<QLabel>(*w, "lblStatus")->text(), QStringLiteral("Stopped"));
  auto* level = Find<QProgressBar>(*w, "pbInputLevel");
  EXPECT_EQ(level->minimum(), 0);
  EXPECT_EQ(level->maximum(), 100);
  EXPECT_EQ(level->value(), 0);
  auto* models = Find<QComboBox>(*w, "cboModel");
  EXPECT_TRUE(models->isEditable());
  QStringList items;
  for (int i = 0; i < models->count(); ++i) items << models->itemText(i);
  EXPECT_EQ(items, (QStringList{"gpt-live-transcribe", "gpt-realtime-whisper", "gpt-4o-transcribe",
                                "gpt-4o-mini-transcribe", "whisper-1"}));
  auto* devices = Find<QComboBox>(*w, "cboInputDevice");
  EXPECT_FALSE(devices->isEditable());
  ASSERT_GE(devices->count(), 1);
  EXPECT_EQ(devices->currentIndex(), 0);
  EXPECT_EQ(devices->itemText(0), QStringLiteral("Default input device"));

  // Every control lies inside the page, apart from the others, and shows
  // its whole caption.
  const char* names[] = {"btnTranscriptionStart", "btnTranscriptionStop", "lblStatusCaption",
                         "lblStatus", "lblInputLevel", "pbInputLevel", "lblModel", "cboModel",
                         "lblLanguage", "txtLanguage", "lblInputDevice", "cboInputDevice",
                         "lblProxy", "txtProxy"};
  std::vector<std::pair<const char*, QRect>> areas;
  for (const char* name : names) {
    auto* c = Find<QWidget>(*w, name);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->isVisible()) << name;
    const QRect area(c->mapTo(page, QPoint(0, 0)), c->size());
    EXPECT_TRUE(page->rect().contains(area)) << name << " leaves the page";
    for (const auto& [other, otherArea] : areas)
      EXPECT_FALSE(area.intersects(otherArea)) << name << " overlaps " << other;
    areas.emplace_back(name, area);
    if (auto* l = qobject_cast<QLabel*>(c)) {
      EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text())) << name << " clipped";
    }
  }
  EXPECT_EQ(w->centralWidget()->size(), QSize(1105, 839)) << "the window changed its size";
}

// The meter shows decibels: 60 dB below full scale and less is empty.
TEST_F(MainWindowTest, LevelMeterValues) {
  const struct {
    int32_t Level;
    int Value;
  } cases[] = {{-5, 0}, {0, 0}, {1, 33}, {7, 62}, {10, 67}, {50, 90}, {100, 100}, {150, 100}};
  for (const auto& c : cases)
    EXPECT_EQ(TfrmOpenAI_RealTime::LevelMeterValue(c.Level), c.Value) << "level " << c.Level;
}

TEST_F(MainWindowTest, ModelLanguageAndInputDevice) {
  const auto oldNames = TfrmOpenAI_RealTime::CaptureDeviceNames;
  TfrmOpenAI_RealTime::CaptureDeviceNames = [] {
    return std::vector<std::string>{"USB Mic", "Line In"};
  };
  const struct {
    const char* Name;
    std::string Stored;         // lines of [OpenAI_RealTime]
    std::string Model;          // option
    std::string Language;       // option
    int DeviceIndex;            // selected in cboInputDevice
    std::string Device;         // InputDevice()
    std::string Saved;          // lines expected in the saved file
  } cases[] = {
      {"nothing stored", "", "gpt-live-transcribe", "en", 0, "",
       "MODEL=\nLANGUAGE=en\nINPUT_DEVICE=\n"},
      {"preview shape default", "PROTOCOL=1\n", "whisper-1", "en", 0, "",
       "MODEL=\nLANGUAGE=en\nINPUT_DEVICE=\n"},
      {"stored values", "MODEL=gpt-4o-transcribe\nLANGUAGE=de\nINPUT_DEVICE=Line In\n",
       "gpt-4o-transcribe", "de", 2, "Line In",
       "MODEL=gpt-4o-transcribe\nLANGUAGE=de\nINPUT_DEVICE=Line In\n"},
      {"a model not in the list, no language", "MODEL=my-model\nLANGUAGE=\n", "my-model", "", 0,
       "", "MODEL=my-model\nLANGUAGE=\nINPUT_DEVICE=\n"},
      {"a device that is gone is kept", "INPUT_DEVICE=Old Headset\n", "gpt-live-transcribe",
       "en", 3, "Old Headset", "INPUT_DEVICE=Old Headset\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteAll(FIni, "[OpenAI_RealTime]\n" + c.Stored);
    {
      auto w = Open();
      const auto& audio = w->WSOpenAI().OpenAIOptions().InputAudio();
      EXPECT_EQ(audio.Model(), c.Model);
      EXPECT_EQ(audio.Language(), c.Language);
      EXPECT_EQ(Find<QComboBox>(*w, "cboInputDevice")->count(), c.DeviceIndex == 3 ? 4 : 3);
      EXPECT_EQ(Find<QComboBox>(*w, "cboInputDevice")->currentIndex(), c.DeviceIndex);
      EXPECT_EQ(w->InputDevice(), c.Device);
    }
    const std::string saved = "\n" + ReadAll(FIni);
    size_t from = 0;
    for (size_t end; (end = c.Saved.find('\n', from)) != std::string::npos; from = end + 1) {
      const std::string line = "\n" + c.Saved.substr(from, end + 1 - from);
      EXPECT_NE(saved.find(line), std::string::npos) << line << " not in " << saved;
    }
  }

  // Typed and picked values reach the options at once and are saved.
  WriteAll(FIni, "");
  {
    auto w = Open(true);
    const auto& audio = w->WSOpenAI().OpenAIOptions().InputAudio();
    auto* model = Find<QComboBox>(*w, "cboModel");
    model->setFocus();
    QTest::keyClicks(model, "gpt-4o-mini-transcribe");
    EXPECT_EQ(audio.Model(), "gpt-4o-mini-transcribe");
    model->lineEdit()->selectAll();
    QTest::keyClick(model, Qt::Key_Delete);
    EXPECT_EQ(audio.Model(), "gpt-live-transcribe") << "an empty model is the default";
    model->setCurrentIndex(4);  // picked from the list
    EXPECT_EQ(audio.Model(), "whisper-1");

    auto* language = Find<QLineEdit>(*w, "txtLanguage");
    language->selectAll();
    QTest::keyClicks(language, "fr");
    EXPECT_EQ(audio.Language(), "fr");

    auto* device = Find<QComboBox>(*w, "cboInputDevice");
    device->setFocus();
    QTest::keyClick(device, Qt::Key_Down);  // the user picks "USB Mic"
    EXPECT_EQ(w->InputDevice(), "USB Mic");
  }
  for (const char* line : {"\nMODEL=whisper-1\n", "\nLANGUAGE=fr\n", "\nINPUT_DEVICE=USB Mic\n"})
    EXPECT_NE(ReadAll(FIni).find(line), std::string::npos) << line << " not in " << ReadAll(FIni);
  TfrmOpenAI_RealTime::CaptureDeviceNames = oldNames;
}

// The proxy field shows the stored PROXY, hands what is typed to the
// session and is saved; empty means the environment's proxy.
TEST_F(MainWindowTest, ProxyField) {
  WriteAll(FIni, "[OpenAI_RealTime]\nPROXY=socks5://127.0.0.1:1080\n");
  {
    auto w = Open(true);
    auto* proxy = Find<QLineEdit>(*w, "txtProxy");
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->text(), QStringLiteral("socks5://127.0.0.1:1080"));
    EXPECT_EQ(w->Session().Proxy(), "socks5://127.0.0.1:1080");
    proxy->selectAll();
    QTest::keyClicks(proxy, "http://alice:wonderland@127.0.0.1:3128");
    EXPECT_EQ(w->Session().Proxy(), "http://alice:wonderland@127.0.0.1:3128");
  }
  EXPECT_NE(ReadAll(FIni).find("\nPROXY=http://alice:wonderland@127.0.0.1:3128\n"),
            std::string::npos)
      << ReadAll(FIni);
  {
    auto w = Open(true);
    auto* proxy = Find<QLineEdit>(*w, "txtProxy");
    proxy->selectAll();
    QTest::keyClick(proxy, Qt::Key_Delete);
    EXPECT_EQ(w->Session().Proxy(), "");
  }
  EXPECT_NE(ReadAll(FIni).find("\nPROXY=\n"), std::string::npos) << ReadAll(FIni);
}

TEST_F(MainWindowTest, ComponentsCarryTheirInitialSettings) {
  auto w = Open();
  auto& wave = w->wpkAudioRecorder().WaveOptions();
  EXPECT_EQ(wave.BitsPerSample(), 16);
  EXPECT_EQ(wave.Channels(), 1);
  EXPECT_EQ(wave.SampleRate(), 24000);
  EXPECT_EQ(wave.LevelMin(), 1);
  EXPECT_EQ(wave.StopAfter(), 1000);
  EXPECT_EQ(wave.WaitForAudio(), 1000);
  EXPECT_EQ(w->WSOpenAI().AudioRecorder(), &w->wpkAudioRecorder());
  EXPECT_EQ(w->WSOpenAI().OpenAIOptions().Provider(), wpkoaipOpenAI);
}

TEST_F(MainWindowTest, ClientCarriesItsInitialSettings) {
  auto w = Open();
  TwpkWebSocketClient& c = w->WSClient();
  EXPECT_EQ(c.Port(), 443);
  EXPECT_TRUE(c.TLS());
  EXPECT_EQ(c.ConnectTimeout(), 0);
  EXPECT_EQ(c.ReadTimeout(), -1);
  EXPECT_EQ(c.WriteTimeout(), 0);
  EXPECT_EQ(c.IPVersion(), Id_IPv4);
  EXPECT_EQ(c.Options().Parameters(), "/v1/realtime?model=gpt-4o-mini-realtime-preview");
  EXPECT_FALSE(c.Options().CleanDisconnect());
  EXPECT_EQ(c.Options().FragmentedMessages(), frgOnlyBuffer);
  EXPECT_TRUE(c.Options().RaiseDisconnectExceptions());
  EXPECT_FALSE(c.Options().ValidateUTF8());
  EXPECT_TRUE(c.Specifications().RFC6455());
  EXPECT_FALSE(c.Specifications().Drafts().Hixie76());
  EXPECT_EQ(c.NotifyEvents(), neAsynchronous);
  // No traffic log unless one is asked for (it would hold the API key).
  EXPECT_FALSE(c.LogFile().Enabled());
  EXPECT_FALSE(c.HeartBeat().Enabled());
  EXPECT_EQ(c.HeartBeat().Interval(), 300);
  EXPECT_FALSE(c.WatchDog().Enabled());
  EXPECT_EQ(c.WatchDog().Interval(), 10);
  EXPECT_FALSE(c.Proxy().Enabled());
  EXPECT_EQ(c.Proxy().Port(), 8080);
  EXPECT_FALSE(c.Authentication().Enabled());
  EXPECT_TRUE(c.Authentication().URL().Enabled());
  EXPECT_EQ(c.Authentication().Token().AuthName(), "Bearer");
  EXPECT_FALSE(c.OnConnect || c.OnDisconnect || c.OnMessage || c.OnError);
  // The session hears of failures before a connection exists.
  EXPECT_TRUE(c.OnException);
  // The program's security defaults (the library's own stay off).
  EXPECT_TRUE(c.TLSOptions().VerifyCertificate());
  EXPECT_EQ(c.TLSOptions().VerifyDepth(), 9);
  EXPECT_EQ(c.TLSOptions().IOHandler(), iohOpenSSL);
  EXPECT_EQ(c.TLSOptions().Version(), tlsUndefined);
  TwpkWebSocketClient plain;
  EXPECT_FALSE(plain.TLSOptions().VerifyCertificate());
  EXPECT_EQ(plain.TLSOptions().VerifyDepth(), 0);
  EXPECT_EQ(w->WSOpenAI().Client(), nullptr) << "attached by Start only";
}

TEST_F(MainWindowTest, WindowSettingsBeyondTheFields) {
  WriteAll(FIni,
           "[OpenAI_RealTime]\nPROTOCOL=1\nROOT_CERT_FILE=/etc/wpk/ca.pem\n"
           "LOCAL_ADDRESS=127.0.0.1:8765\n");
  {
    auto w = Open();
    EXPECT_EQ(w->WSOpenAI().OpenAIOptions().Protocol(), wpkoapBeta);
    EXPECT_EQ(w->Session().RootCertFile(), "/etc/wpk/ca.pem");  // the client's at Start
    EXPECT_EQ(w->LocalAddress(), "127.0.0.1:8765");
  }
  const std::string saved = ReadAll(FIni);
  for (const char* line :
       {"PROTOCOL=1\n", "ROOT_CERT_FILE=/etc/wpk/ca.pem\n", "LOCAL_ADDRESS=127.0.0.1:8765\n"})
    EXPECT_NE(saved.find(line), std::string::npos) << line << " in " << saved;
  for (const char* stored : {"0", "2", "x"}) {  // anything but 1 is the current shape
    WriteAll(FIni, std::string("[OpenAI_RealTime]\nPROTOCOL=") + stored + "\n");
    auto w = Open();
    EXPECT_EQ(w->WSOpenAI().OpenAIOptions().Protocol(), wpkoapGA) << stored;
  }
}

TEST_F(MainWindowTest, TheLocalProviderGetsNoApiKey) {
  WriteAll(FIni, "[OpenAI_RealTime]\nAPI_KEY=test-key-123\nPROVIDER=2\n");
  auto w = Open(true);
  const auto& o = w->WSOpenAI().OpenAIOptions();
  EXPECT_EQ(o.Provider(), wpkoaipLocal);
  EXPECT_EQ(o.ApiKey(), "");
  EXPECT_EQ(Text(*w, "txtApiKey"), kFakeKey) << "the field keeps the key";
  auto* combo = Find<QComboBox>(*w, "cboProvider");
  combo->setFocus();
  QTest::keyClick(combo, Qt::Key_Up);  // the user picks "Azure"
  ExpectProvider(*w, wpkoaipAzure);
  EXPECT_EQ(o.ApiKey(), kFakeKey);
  QTest::keyClick(combo, Qt::Key_Down);  // and "Local (offline)" again
  ExpectProvider(*w, wpkoaipLocal);
  EXPECT_EQ(o.ApiKey(), "");
}

TEST_F(MainWindowTest, DoLogAppendsLines) {
  auto w = Open();
  w->DoLog("#connected");
  w->DoLog("#transcription_completed: ");
  w->DoLog("#transcription_delta: Hel");
  EXPECT_EQ(Find<QPlainTextEdit>(*w, "memoLog")->toPlainText().toStdString(),
            "#connected\n#transcription_completed: \n#transcription_delta: Hel");
}

TEST_F(MainWindowTest, RecorderErrorsAreLoggedOnTheWindowThread) {
  auto w = Open();
  auto* log = Find<QPlainTextEdit>(*w, "memoLog");
  auto& recorder = w->wpkAudioRecorder();
  ASSERT_TRUE(recorder.OnError);
  std::thread worker([&] { recorder.OnError(&recorder, "no input device"); });
  worker.join();
  EXPECT_TRUE(log->toPlainText().isEmpty()) << "logged on the worker thread";
  EXPECT_TRUE(QTest::qWaitFor([&] { return !log->toPlainText().isEmpty(); }, 5000))
      << "the error never reached the log";
  EXPECT_EQ(log->toPlainText(), QStringLiteral("#audio_error: no input device"));
  auto* error = Find<QLabel>(*w, "lblError");
  EXPECT_FALSE(error->isHidden());
  EXPECT_EQ(error->text(), QStringLiteral("no input device"));
  EXPECT_TRUE(w->TranscriptView().Text().empty()) << "an error in the transcript";
}

TEST_F(MainWindowTest, CallsQueuedByWorkersRunFromTheQtLoop) {
  auto w = Open();
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  const std::thread::id guiThread = std::this_thread::get_id();
  std::thread worker([&] {
    wpkQueueMethod([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  EXPECT_TRUE(QTest::qWaitFor([&] { return ran.load(); }, 5000))
      << "the queued call was never run by the Qt event loop";
  EXPECT_EQ(ranOn, guiThread);
}

}  // namespace
}  // namespace wpk
