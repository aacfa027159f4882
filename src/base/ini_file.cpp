#include "base/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/on_exit.h"

namespace wpk {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && IsBlank(S[b])) ++b;
  while (e > b && IsBlank(S[e - 1])) --e;
  return S.substr(b, e - b);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (Lower(A[i]) != Lower(B[i])) return false;
  return true;
}

// "[Name]" (blanks around allowed) gives true and the trimmed name.
bool ParseSection(const std::string& aLine, std::string& aName) {
  const std::string t = Trim(aLine);
  if (t.size() < 2 || t.front() != '[') return false;
  const size_t close = t.find(']');
  if (close == std::string::npos) return false;
  aName = Trim(t.substr(1, close - 1));
  return true;
}

// "Key=Value" gives true, the trimmed key and the value exactly as written.
bool ParseValue(const std::string& aLine, std::string& aKey, std::string& aValue) {
  const std::string t = Trim(aLine);
  if (t.empty() || t.front() == ';' || t.front() == '#') return false;
  const size_t eq = aLine.find('=');
  if (eq == std::string::npos) return false;
  aKey = Trim(aLine.substr(0, eq));
  if (aKey.empty()) return false;
  aValue = aLine.substr(eq + 1);
  return true;
}

// The file that a write replaces: a symbolic link is followed (also when
// its target does not exist yet), so that the link itself stays.
std::string ReplacedFile(const std::string& aName) {
  namespace fs = std::filesystem;
  fs::path path(aName);
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++hops) {
    const fs::path link = fs::read_symlink(path, ec);
    if (ec) break;
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return path.string();
}

std::string FolderOf(const std::string& aName) {
  const std::filesystem::path folder = std::filesystem::path(aName).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

std::string OneLine(std::string S) {
  for (char& c : S)
    if (c == '\r' || c == '\n') c = ' ';
  return S;
}

}  // namespace

TwpkIniFile::TwpkIniFile(std::string aFileName) : FFileName(std::move(aFileName)) { Load(); }

void TwpkIniFile::Load() {
  FLines.clear();
  const int fd = ::open(FFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;  // a missing file is an empty one
    throw EwpkIOError("Cannot read settings file " + FFileName + ": " + std::strerror(errno));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw EwpkIOError("Cannot read settings file " + FFileName + ": " + std::strerror(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      FLineBreak = "\r\n";
    }
    FLines.push_back(std::move(line));
    start = end + 1;
  }
}

void TwpkIniFile::Save() const {
  std::string text;
  for (const std::string& line : FLines) text += line + FLineBreak;
  const std::string target = ReplacedFile(FFileName);
  const std::string folder = FolderOf(target);
  auto fail = [this](const std::string& aReason) {
    throw EwpkIOError("Cannot write settings file " + FFileName + ": " + aReason);
  };

  // mkostemp creates the file with mode 0600 (less with a strict umask),
  // so the text is never readable by others, not even for a moment.
  std::string temp = (std::filesystem::path(folder) /
                      ("." + std::filesystem::path(target).filename().string() + ".XXXXXX"))
                         .string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) fail(std::strerror(errno));
  bool stored = false;
  const TOnExit cleanup([&] {
    if (!stored) ::unlink(temp.c_str());
  });
  {
    int error = 0;
    if (::fchmod(fd, 0600) != 0) error = errno;
    const char* p = text.data();
    size_t left = text.size();
    while (error == 0 && left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      else if (n == 0) error = EIO;
      else {
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) fail(std::strerror(error));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) fail(std::strerror(errno));
  stored = true;
  // Make the rename itself durable.  The new file is in place already, so
  // a folder that cannot be synchronised is no failure of the write.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void TwpkIniFile::Changed() {
  FModified = true;
  if (FUpdateCount == 0) UpdateFile();
}

void TwpkIniFile::UpdateFile() {
  Save();
  FModified = false;
}

void TwpkIniFile::EndUpdate() {
  if (FUpdateCount == 0) return;
  if (--FUpdateCount == 0 && FModified) UpdateFile();
}

TwpkIniFile::TLocation TwpkIniFile::Find(const std::string& aSection,
                                         const std::string& aIdent) const {
  TLocation loc;
  bool inside = false;
  std::string name, key, value;
  for (int i = 0; i < static_cast<int>(FLines.size()); ++i) {
    const std::string& line = FLines[i];
    if (ParseSection(line, name)) {
      if (inside) break;  // the first section of that name is the one we use
      inside = SameText(name, aSection);
      if (inside) loc.SectionLine = loc.LastLine = i;
      continue;
    }
    if (!inside) continue;
    if (!Trim(line).empty()) loc.LastLine = i;
    if (loc.ValueLine < 0 && ParseValue(line, key, value) && SameText(key, aIdent))
      loc.ValueLine = i;
  }
  return loc;
}

std::string TwpkIniFile::ReadString(const std::string& aSection, const std::string& aIdent,
                                    const std::string& aDefault) const {
  const TLocation loc = Find(aSection, aIdent);
  std::string key, value;
  if (loc.ValueLine >= 0 && ParseValue(FLines[loc.ValueLine], key, value)) return value;
  return aDefault;
}

int32_t TwpkIniFile::ReadInteger(const std::string& aSection, const std::string& aIdent,
                                 int32_t aDefault) const {
  std::string text = Trim(ReadString(aSection, aIdent, ""));
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  if (text.empty()) return aDefault;
  int32_t result = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, result, 10);
  if (ec != std::errc() || ptr != end) return aDefault;
  return result;
}

bool TwpkIniFile::SectionExists(const std::string& aSection) const {
  return Find(aSection, "").SectionLine >= 0;
}

bool TwpkIniFile::ValueExists(const std::string& aSection, const std::string& aIdent) const {
  return Find(aSection, aIdent).ValueLine >= 0;
}

void TwpkIniFile::WriteString(const std::string& aSection, const std::string& aIdent,
                              const std::string& aValue) {
  const std::string value = OneLine(aValue);
  const TLocation loc = Find(aSection, aIdent);
  if (loc.ValueLine >= 0) {
    std::string key, old;
    ParseValue(FLines[loc.ValueLine], key, old);
    FLines[loc.ValueLine] = key + "=" + value;  // keep the key as the file spells it
  } else if (loc.SectionLine >= 0) {
    FLines.insert(FLines.begin() + loc.LastLine + 1, aIdent + "=" + value);
  } else {
    if (!FLines.empty() && !Trim(FLines.back()).empty()) FLines.emplace_back();
    FLines.push_back("[" + aSection + "]");
    FLines.push_back(aIdent + "=" + value);
  }
  Changed();
}

void TwpkIniFile::WriteInteger(const std::string& aSection, const std::string& aIdent,
                               int32_t aValue) {
  WriteString(aSection, aIdent, std::to_string(aValue));
}

}  // namespace wpk
