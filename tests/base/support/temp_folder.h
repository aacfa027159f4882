// A fresh folder under the system's temporary folder, removed with its
// content when the object goes away; and a scoped environment variable.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace wpk::test {

class TempFolder {
public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  std::string File(const std::string& aName) const { return (FPath / aName).string(); }

private:
  std::filesystem::path FPath;
};

// Sets (or with std::nullopt unsets) an environment variable and restores the
// previous state on destruction.
class ScopedEnv {
public:
  ScopedEnv(const char* aName, const std::optional<std::string>& aValue);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string FName;
  std::optional<std::string> FOld;
};

std::string ReadAll(const std::string& aFileName);
void WriteAll(const std::string& aFileName, const std::string& aText);
unsigned FileMode(const std::string& aFileName);  // permission bits, 0 when missing

}  // namespace wpk::test
