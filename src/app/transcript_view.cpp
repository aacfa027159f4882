#include "app/transcript_view.h"

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "base/exceptions.h"

namespace wpk {
namespace {

// One paragraph per utterance: line breaks inside a text become blanks.
QString ParagraphText(const std::string& aText) {
  QString text = QString::fromStdString(aText);
  for (QChar& c : text)
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator ||
        c == QChar::LineSeparator)
      c = QLatin1Char(' ');
  return text;
}

bool Blank(const std::string& aText) {
  return aText.find_first_not_of(" \t\r\n") == std::string::npos;
}

QPushButton* MakeButton(QWidget* aParent, const char* aName, const char* aCaption) {
  auto* b = new QPushButton(QString::fromUtf8(aCaption), aParent);
  b->setObjectName(QString::fromLatin1(aName));
  b->setAutoDefault(false);
  return b;
}

}  // namespace

TwpkTranscriptView::TwpkTranscriptView(QWidget* aParent) : QWidget(aParent) {
  setObjectName(QStringLiteral("TranscriptView"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);

  auto* row = new QHBoxLayout();
  row->setContentsMargins(4, 2, 2, 0);
  auto* caption = new QLabel(QStringLiteral("Transcript"), this);
  caption->setObjectName(QStringLiteral("lblTranscript"));
  row->addWidget(caption);
  row->addStretch(1);
  btnTranscriptCopy = MakeButton(this, "btnTranscriptCopy", "Copy");
  btnTranscriptSaveAs = MakeButton(this, "btnTranscriptSaveAs", "Save as...");
  btnTranscriptClear = MakeButton(this, "btnTranscriptClear", "Clear");
  for (QPushButton* b : {btnTranscriptCopy, btnTranscriptSaveAs, btnTranscriptClear})
    row->addWidget(b);
  column->addLayout(row);

  txtTranscript = new QPlainTextEdit(this);
  txtTranscript->setObjectName(QStringLiteral("txtTranscript"));
  txtTranscript->setReadOnly(true);
  txtTranscript->setUndoRedoEnabled(false);  // a long session must not pile up undo steps
  txtTranscript->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  column->addWidget(txtTranscript, 1);

  connect(btnTranscriptCopy, &QPushButton::clicked, this, [this] { CopyToClipboard(); });
  connect(btnTranscriptSaveAs, &QPushButton::clicked, this, [this] { SaveAs(); });
  connect(btnTranscriptClear, &QPushButton::clicked, this, [this] { Clear(); });
  UpdateButtons();
}

int TwpkTranscriptView::IndexOf(const std::string& aItemId) const {
  // The utterances in progress are the newest: search from the end.
  for (int i = int(FEntries.size()) - 1; i >= 0; --i)
    if (FEntries[size_t(i)].ItemId == aItemId) return i;
  return -1;
}

int TwpkTranscriptView::PartialCount() const {
  int n = 0;
  for (const TEntry& e : FEntries) n += e.Final ? 0 : 1;
  return n;
}

void TwpkTranscriptView::SetPartial(const std::string& aItemId, const std::string& aText) {
  int index = IndexOf(aItemId);
  if (index >= 0 && FEntries[size_t(index)].Final) return;
  if (index < 0) {
    index = int(FEntries.size());
    ShowParagraph(index, aText, false);
    FEntries.push_back({aItemId, false});
  } else {
    ShowParagraph(index, aText, false);
  }
  UpdateButtons();
}

void TwpkTranscriptView::SetFinal(const std::string& aItemId, const std::string& aText) {
  int index = IndexOf(aItemId);
  if (Blank(aText)) {
    if (index >= 0) {
      RemoveParagraph(index);
      FEntries.erase(FEntries.begin() + index);
    }
  } else if (index < 0) {
    ShowParagraph(int(FEntries.size()), aText, true);
    FEntries.push_back({aItemId, true});
  } else {
    ShowParagraph(index, aText, true);
    FEntries[size_t(index)].Final = true;
  }
  UpdateButtons();
}

void TwpkTranscriptView::Clear() {
  FEntries.clear();
  txtTranscript->clear();
  UpdateButtons();
}

void TwpkTranscriptView::ShowParagraph(int aIndex, const std::string& aText, bool aFinal) {
  QScrollBar* bar = txtTranscript->verticalScrollBar();
  const bool followEnd = bar->value() >= bar->maximum();
  QTextDocument* doc = txtTranscript->document();
  QTextCursor cursor(doc);
  if (aIndex >= int(FEntries.size())) {
    cursor.movePosition(QTextCursor::End);
    if (!FEntries.empty()) cursor.insertBlock();  // an empty document has its one block
  } else {
    cursor.setPosition(doc->findBlockByNumber(aIndex).position());
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  }
  QTextCharFormat format;
  if (!aFinal) {
    format.setFontItalic(true);
    format.setForeground(palette().color(QPalette::Disabled, QPalette::Text));
  }
  cursor.insertText(ParagraphText(aText), format);
  if (followEnd) bar->setValue(bar->maximum());
}

void TwpkTranscriptView::RemoveParagraph(int aIndex) {
  QTextDocument* doc = txtTranscript->document();
  if (FEntries.size() <= 1) {
    txtTranscript->clear();
    return;
  }
  const QTextBlock block = doc->findBlockByNumber(aIndex);
  QTextCursor cursor(doc);
  if (block.next().isValid()) {
    // The block and the break after it.
    cursor.setPosition(block.position());
    cursor.setPosition(block.next().position(), QTextCursor::KeepAnchor);
  } else {
    // The last block and the break before it.
    cursor.setPosition(block.position() - 1);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  }
  cursor.removeSelectedText();
}

std::string TwpkTranscriptView::Text() const {
  if (FEntries.empty()) return std::string();
  return txtTranscript->toPlainText().toStdString() + "\n";
}

void TwpkTranscriptView::UpdateButtons() {
  const bool any = !FEntries.empty();
  btnTranscriptCopy->setEnabled(any);
  btnTranscriptSaveAs->setEnabled(any);
  btnTranscriptClear->setEnabled(any);
}

void TwpkTranscriptView::CopyToClipboard() {
  if (QClipboard* clipboard = QGuiApplication::clipboard())
    clipboard->setText(QString::fromStdString(Text()));
}

bool TwpkTranscriptView::SaveAs() {
  const std::string text = Text();  // what is shown now, not after the dialog
  QFileDialog dialog(this, QStringLiteral("Save transcript"));
  dialog.setObjectName(QStringLiteral("dlgSaveTranscript"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters({QStringLiteral("Text files (*.txt)"), QStringLiteral("All files (*)")});
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  static QString lastFolder =
      QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  dialog.setDirectory(lastFolder);
  dialog.selectFile(QStringLiteral("transcript.txt"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  const QString fileName = dialog.selectedFiles().constFirst();
  lastFolder = dialog.directory().absolutePath();
  try {
    SaveText(fileName.toStdString(), text);
    return true;
  } catch (const std::exception& E) {
    QMessageBox::warning(this, QStringLiteral("Save transcript"), QString::fromStdString(E.what()));
    return false;
  }
}

void TwpkTranscriptView::SaveText(const std::string& aFileName, const std::string& aText) {
  const QString name = QString::fromStdString(aFileName);
  QSaveFile file(name);
  if (!file.open(QIODevice::WriteOnly))
    throw EwpkIOError("cannot write " + aFileName + ": " + file.errorString().toStdString());
  const qint64 written = file.write(aText.data(), qint64(aText.size()));
  if (written != qint64(aText.size()) || !file.commit())
    throw EwpkIOError("cannot write " + aFileName + ": " + file.errorString().toStdString());
}

}  // namespace wpk
