// Small INI file reader and writer for the window's settings.
//
// Form: "[Section]" lines open a section, "Key=Value" lines follow.  Values
// are plain text: everything after the first '=' is the value, unchanged
// (no quoting, no escaping, no trimming).  Section and key names are matched
// without regard to ASCII case, as classic INI files are.  Lines we do not
// understand (comments, blank lines, keys outside any section) are kept.
//
// The file is read when the object is created.  Every write stores the
// whole file at once, keeping all other lines and their order, and creates
// the file and the section when missing.  Between BeginUpdate and EndUpdate
// writes only change the copy in memory, and EndUpdate stores them all with
// one replacement of the file.
//
// Storing never changes the old file in place: the new text goes to a
// temporary file in the same folder (created owner-only), is flushed to the
// disk, and then replaces the old file by a rename, so that a reader sees
// either the old or the new file and a failed write (full disk, file size
// limit, I/O error) leaves the old file as it was.  The stored file is
// readable and writable by its owner only (0600), because it may hold an
// API key.  A settings file that is a symbolic link stays one: its target
// is replaced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/exceptions.h"

namespace wpk {

class TwpkIniFile {
public:
  explicit TwpkIniFile(std::string aFileName);

  const std::string& FileName() const { return FFileName; }

  std::string ReadString(const std::string& aSection, const std::string& aIdent,
                         const std::string& aDefault) const;
  // A missing value or one that is not a decimal integer gives aDefault.
  int32_t ReadInteger(const std::string& aSection, const std::string& aIdent,
                      int32_t aDefault) const;
  bool SectionExists(const std::string& aSection) const;
  bool ValueExists(const std::string& aSection, const std::string& aIdent) const;

  // Store the value in the file at once (outside BeginUpdate/EndUpdate).
  // Throw EwpkIOError when the file cannot be written; the file then keeps
  // its old content, while this object keeps the new value.  Line breaks
  // inside aValue cannot be stored in a line-based file and become blanks.
  void WriteString(const std::string& aSection, const std::string& aIdent,
                   const std::string& aValue);
  void WriteInteger(const std::string& aSection, const std::string& aIdent, int32_t aValue);

  // Collect writes and store them with one replacement of the file.  Pairs
  // nest; the outermost EndUpdate stores the file when anything changed
  // (and throws EwpkIOError as a write would; the batch is closed anyway).
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  bool Updating() const { return FUpdateCount > 0; }
  // True while there are changes that have not been stored yet.
  bool Modified() const { return FModified; }
  // Stores the current content now, even inside a batch and without
  // changes (the file is created when missing).
  void UpdateFile();

private:
  struct TLocation {
    int SectionLine = -1;  // index of the "[Section]" line, -1 when missing
    int ValueLine = -1;    // index of the key's line, -1 when missing
    int LastLine = -1;     // last non-blank line of the section
  };

  void Load();
  void Save() const;
  void Changed();
  TLocation Find(const std::string& aSection, const std::string& aIdent) const;

  std::string FFileName;
  std::vector<std::string> FLines;
  std::string FLineBreak = "\n";
  int FUpdateCount = 0;
  bool FModified = false;
};

}  // namespace wpk
