// Small INI file reader and writer for the window's settings.
//
// Form: "[Section]" lines open a section, "Key=Value" lines follow.  Values
// are plain text: everything after the first '=' is the value, unchanged
// (no quoting, no escaping, no trimming).  Section and key names are matched
// without regard to ASCII case, as classic INI files are.  Lines we do not
// understand (comments, blank lines, keys outside any section) are kept.
//
// The file is read when the object is created; every write rewrites the
// file at once, keeping all other lines and their order, and creates the
// file and the section when missing.  A new file is created owner-only
// (0600) because it may hold an API key; an existing file keeps its mode.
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

  // Throw EwpkIOError when the file cannot be written.  Line breaks inside
  // aValue cannot be stored in a line-based file and become blanks.
  void WriteString(const std::string& aSection, const std::string& aIdent,
                   const std::string& aValue);
  void WriteInteger(const std::string& aSection, const std::string& aIdent, int32_t aValue);

private:
  struct TLocation {
    int SectionLine = -1;  // index of the "[Section]" line, -1 when missing
    int ValueLine = -1;    // index of the key's line, -1 when missing
    int LastLine = -1;     // last non-blank line of the section
  };

  void Load();
  void Save() const;
  TLocation Find(const std::string& aSection, const std::string& aIdent) const;

  std::string FFileName;
  std::vector<std::string> FLines;
  std::string FLineBreak = "\n";
};

}  // namespace wpk
