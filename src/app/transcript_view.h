// The running transcript of a session as a reader wants it: one paragraph per
// utterance, in the order the utterances began.  The utterance still being
// spoken is shown as it grows (grey, italic) and is replaced by its final
// text when that arrives; an utterance whose final text is empty leaves no
// paragraph.  Errors and connection events never appear here (they go to the
// log pane).  Buttons below the text copy the whole transcript to the
// clipboard, save it as a UTF-8 text file, or clear it.
#pragma once

#include <QWidget>

#include <string>
#include <vector>

class QPlainTextEdit;
class QPushButton;

namespace wpk {

class TwpkTranscriptView : public QWidget {
  Q_OBJECT

public:
  explicit TwpkTranscriptView(QWidget* aParent = nullptr);

  // The text of utterance aItemId so far (all of it, not a delta).  Opens a
  // new paragraph for an id not seen before; ignored once the utterance is
  // final (a late partial must not undo the final text).
  void SetPartial(const std::string& aItemId, const std::string& aText);
  // The final text of utterance aItemId: replaces its partial text, or opens
  // a paragraph when no partial text came.  An empty (or blank) text removes
  // the utterance's paragraph.
  void SetFinal(const std::string& aItemId, const std::string& aText);
  // Removes every paragraph.  Utterances still in progress start anew when
  // their next text arrives.
  void Clear();

  // The whole transcript as shown: the paragraphs in order (the one in
  // progress with its text so far), each ending with a line break; empty
  // when there is none.
  std::string Text() const;
  // Number of paragraphs, and of those still in progress.
  int ParagraphCount() const { return int(FEntries.size()); }
  int PartialCount() const;

  // Copies Text() to the clipboard.
  void CopyToClipboard();
  // Asks for a file name and writes Text() there; a failure is shown in a
  // message box.  Returns false when nothing was written.
  bool SaveAs();
  // Writes aText to aFileName as UTF-8, replacing the file as a whole (a
  // failed write leaves an existing file as it was).  Raises EwpkIOError
  // naming the file and the reason.
  static void SaveText(const std::string& aFileName, const std::string& aText);

  QPlainTextEdit* TextEdit() const { return txtTranscript; }

private:
  struct TEntry {
    std::string ItemId;
    bool Final = false;
  };

  int IndexOf(const std::string& aItemId) const;
  // Replaces the text of paragraph aIndex (aIndex == count: a new paragraph
  // at the end).
  void ShowParagraph(int aIndex, const std::string& aText, bool aFinal);
  void RemoveParagraph(int aIndex);
  void UpdateButtons();

  std::vector<TEntry> FEntries;  // one per paragraph (text block), in order

  QPlainTextEdit* txtTranscript = nullptr;
  QPushButton* btnTranscriptCopy = nullptr;
  QPushButton* btnTranscriptSaveAs = nullptr;
  QPushButton* btnTranscriptClear = nullptr;
};

}  // namespace wpk
