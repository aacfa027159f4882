// The transcript view: utterances as paragraphs, partial text replaced by the
// final text, and the Copy, Save as and Clear buttons.
#include "app/transcript_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "support/temp_folder.h"

namespace wpk {
namespace {

using TLines = std::vector<std::string>;

class TranscriptViewTest : public ::testing::Test {
protected:
  QPushButton* Button(const char* aName) {
    auto* b = FView.findChild<QPushButton*>(QString::fromLatin1(aName));
    EXPECT_NE(b, nullptr) << aName;
    return b;
  }
  // The paragraphs as shown, each with "(partial)" when it is drawn as text
  // in progress (italic).
  TLines Shown() const {
    TLines lines;
    const QTextDocument* doc = FView.TextEdit()->document();
    if (doc->isEmpty()) return lines;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
      std::string line = b.text().toStdString();
      const QTextBlock::iterator it = b.begin();
      if (!it.atEnd() && it.fragment().charFormat().fontItalic()) line += " (partial)";
      lines.push_back(line);
    }
    return lines;
  }

  test::TempFolder FFolder;
  TwpkTranscriptView FView;
};

TEST_F(TranscriptViewTest, StartsEmptyWithTheButtonsDisabled) {
  EXPECT_EQ(FView.Text(), "");
  EXPECT_EQ(Shown(), TLines{});
  EXPECT_TRUE(FView.TextEdit()->isReadOnly());
  for (const char* name : {"btnTranscriptCopy", "btnTranscriptSaveAs", "btnTranscriptClear"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(Button(name), nullptr);
    EXPECT_FALSE(Button(name)->isEnabled());
  }
  EXPECT_EQ(Button("btnTranscriptCopy")->text(), QStringLiteral("Copy"));
  EXPECT_EQ(Button("btnTranscriptSaveAs")->text(), QStringLiteral("Save as..."));
  EXPECT_EQ(Button("btnTranscriptClear")->text(), QStringLiteral("Clear"));
}

TEST_F(TranscriptViewTest, PartialTextGrowsAndIsReplacedByTheFinalText) {
  FView.SetPartial("item_1", "Hel");
  EXPECT_EQ(Shown(), TLines{"Hel (partial)"});
  EXPECT_TRUE(Button("btnTranscriptCopy")->isEnabled());
  FView.SetPartial("item_1", "Hello wor");
  EXPECT_EQ(Shown(), TLines{"Hello wor (partial)"});
  EXPECT_EQ(FView.PartialCount(), 1);
  FView.SetFinal("item_1", "Hello world.");
  EXPECT_EQ(Shown(), TLines{"Hello world."});
  EXPECT_EQ(FView.PartialCount(), 0);
  FView.SetPartial("item_2", "How");
  EXPECT_EQ(Shown(), (TLines{"Hello world.", "How (partial)"}));
  EXPECT_EQ(FView.Text(), "Hello world.\nHow\n");
  FView.SetFinal("item_2", "How are you?");
  EXPECT_EQ(FView.Text(), "Hello world.\nHow are you?\n");
  EXPECT_EQ(FView.ParagraphCount(), 2);
}

// Sequences of events and the paragraphs they leave.
TEST_F(TranscriptViewTest, EventSequences) {
  struct TStep {
    bool Final;
    const char* Item;
    const char* Text;
  };
  const struct {
    const char* Name;
    std::vector<TStep> Steps;
    TLines Expected;
  } cases[] = {
      {"final without partial", {{true, "a", "One."}}, {"One."}},
      {"a late partial does not undo the final text",
       {{false, "a", "On"}, {true, "a", "One."}, {false, "a", "On"}},
       {"One."}},
      {"interleaved utterances keep the order they began in",
       {{false, "a", "One"}, {false, "b", "Two"}, {true, "b", "Two."}, {true, "a", "One."}},
       {"One.", "Two."}},
      {"a later utterance final first",
       {{false, "a", "One"}, {true, "b", "Two."}},
       {"One (partial)", "Two."}},
      {"an empty final removes the only paragraph", {{false, "a", "uh"}, {true, "a", ""}}, {}},
      {"a blank final removes the last paragraph",
       {{true, "a", "One."}, {false, "b", "uh"}, {true, "b", "  "}},
       {"One."}},
      {"an empty final removes a middle paragraph",
       {{true, "a", "One."}, {false, "b", "uh"}, {true, "c", "Three."}, {true, "b", ""}},
       {"One.", "Three."}},
      {"an empty final of an unknown utterance adds nothing",
       {{true, "a", "One."}, {true, "b", ""}},
       {"One."}},
      {"line breaks inside a text stay in its paragraph",
       {{true, "a", "One\ntwo\r\nthree"}},
       {"One two  three"}},
      {"text beyond ASCII", {{true, "a", "Grüße, 世界"}}, {"Grüße, 世界"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TwpkTranscriptView view;
    for (const TStep& s : c.Steps)
      s.Final ? view.SetFinal(s.Item, s.Text) : view.SetPartial(s.Item, s.Text);
    std::string expected;
    for (const auto& line : c.Expected) {
      const auto mark = line.find(" (partial)");
      expected += (mark == std::string::npos ? line : line.substr(0, mark)) + "\n";
    }
    EXPECT_EQ(view.Text(), expected);
    EXPECT_EQ(view.ParagraphCount(), int(c.Expected.size()));
    // The shown paragraphs, with the partial mark.
    FView.Clear();
    for (const TStep& s : c.Steps)
      s.Final ? FView.SetFinal(s.Item, s.Text) : FView.SetPartial(s.Item, s.Text);
    EXPECT_EQ(Shown(), c.Expected);
  }
}

TEST_F(TranscriptViewTest, ClearEmptiesAndLaterTextStartsAnew) {
  FView.SetFinal("a", "One.");
  FView.SetPartial("b", "Tw");
  QTest::mouseClick(Button("btnTranscriptClear"), Qt::LeftButton);
  EXPECT_EQ(FView.Text(), "");
  EXPECT_EQ(Shown(), TLines{});
  EXPECT_FALSE(Button("btnTranscriptClear")->isEnabled());
  FView.SetFinal("b", "Two.");
  EXPECT_EQ(Shown(), TLines{"Two."});
}

TEST_F(TranscriptViewTest, CopyPutsTheWholeTranscriptOnTheClipboard) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  ASSERT_NE(clipboard, nullptr);
  clipboard->setText(QStringLiteral("before"));
  FView.SetFinal("a", "Grüße.");
  FView.SetPartial("b", "Wie ge");
  QTest::mouseClick(Button("btnTranscriptCopy"), Qt::LeftButton);
  EXPECT_EQ(clipboard->text().toStdString(), "Grüße.\nWie ge\n");
}

TEST_F(TranscriptViewTest, SaveTextWritesUtf8AndReplacesTheFile) {
  const std::string file = FFolder.File("transcript.txt");
  test::WriteAll(file, "an older and longer content\n");
  TwpkTranscriptView::SaveText(file, "Grüße, 世界.\nZwei.\n");
  EXPECT_EQ(test::ReadAll(file), "Gr\xc3\xbc\xc3\x9f" "e, \xe4\xb8\x96\xe7\x95\x8c.\nZwei.\n");
  TwpkTranscriptView::SaveText(file, "");
  EXPECT_EQ(test::ReadAll(file), "");
}

TEST_F(TranscriptViewTest, SaveTextFailureNamesTheFile) {
  const std::string file = FFolder.File("no-such-folder/transcript.txt");
  try {
    TwpkTranscriptView::SaveText(file, "x\n");
    FAIL() << "no exception";
  } catch (const EwpkIOError& E) {
    EXPECT_NE(std::string(E.what()).find(file), std::string::npos) << E.what();
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Save as through its dialog: the name typed without extension gets ".txt".
TEST_F(TranscriptViewTest, SaveAsWritesWhereTheDialogSays) {
  FView.SetFinal("a", "One.");
  FView.SetPartial("b", "Tw");
  const std::string base = FFolder.File("meeting");
  bool seen = false;
  QTimer::singleShot(0, &FView, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;  // the check below fails
    seen = true;
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    dialog->selectFile(QString::fromStdString(base));
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as the Save button
  });
  // A dialog that never opens or never closes must not hang the test.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
  guard.start(10000);
  const bool saved = FView.SaveAs();
  EXPECT_TRUE(seen) << "no file dialog";
  EXPECT_TRUE(saved);
  EXPECT_EQ(test::ReadAll(base + ".txt"), "One.\nTw\n");
}

// A view that shows its end keeps showing it as text arrives.
TEST_F(TranscriptViewTest, FollowsTheEnd) {
  FView.resize(300, 120);
  FView.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&FView));
  for (int i = 0; i < 60; ++i) FView.SetFinal("i" + std::to_string(i), "Line " + std::to_string(i));
  FView.SetPartial("last", "Still talking");
  QApplication::processEvents();
  QScrollBar* bar = FView.TextEdit()->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
}

}  // namespace
}  // namespace wpk
