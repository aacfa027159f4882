#include "temp_folder.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wpk::test {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wpk_test_XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // Give back write access first so that removal works for read-only test folders.
  for (const auto& e : std::filesystem::recursive_directory_iterator(FPath, ec))
    if (e.is_directory(ec)) ::chmod(e.path().c_str(), 0700);
  ::chmod(FPath.c_str(), 0700);
  std::filesystem::remove_all(FPath, ec);
}

ScopedEnv::ScopedEnv(const char* aName, const std::optional<std::string>& aValue) : FName(aName) {
  if (const char* old = std::getenv(aName)) FOld = old;
  if (aValue)
    ::setenv(aName, aValue->c_str(), 1);
  else
    ::unsetenv(aName);
}

ScopedEnv::~ScopedEnv() {
  if (FOld)
    ::setenv(FName.c_str(), FOld->c_str(), 1);
  else
    ::unsetenv(FName.c_str());
}

std::string ReadAll(const std::string& aFileName) {
  std::ifstream in(aFileName, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& aFileName, const std::string& aText) {
  std::ofstream out(aFileName, std::ios::binary | std::ios::trunc);
  out << aText;
}

unsigned FileMode(const std::string& aFileName) {
  struct stat st {};
  if (::stat(aFileName.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace wpk::test
