// libFuzzer target for the settings file reader and writer.
//
// The input is the file's text.  It is written to a private temporary
// folder, loaded, read under the section and key names it holds, and one
// value (taken from the input) is written back.  Checks, besides memory
// errors: only EwpkIOError may be raised, and the value written reads back
// from the stored file (line breaks turned into blanks).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/ini_file.h"

namespace {

[[noreturn]] void Fail(const char* aWhat, const std::string& aDetail) {
  std::fprintf(stderr, "ini_fuzz: %s\n%s\n", aWhat, aDetail.c_str());
  std::abort();
}

// A folder of our own, removed at exit (memory-backed when possible).
const std::string& Folder() {
  static const std::string folder = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string name = base + "/wpk-ini-fuzz.XXXXXX";
    if (!mkdtemp(name.data())) Fail("cannot create a temporary folder", name);
    static const std::string removed = name;
    std::atexit([] {
      std::remove((removed + "/settings.ini").c_str());
      rmdir(removed.c_str());
    });
    return name;
  }();
  return folder;
}

std::string Trim(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && (S[b] == ' ' || S[b] == '\t')) ++b;
  while (e > b && (S[e - 1] == ' ' || S[e - 1] == '\t')) --e;
  return S.substr(b, e - b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string text(reinterpret_cast<const char*>(aData), aSize);
  const std::string file = Folder() + "/settings.ini";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) Fail("cannot write the input file", file);
  }

  try {
    wpk::TwpkIniFile ini(file);
    // Read every "key" under the latest "[section]" the input names.
    std::string section = "Settings";
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      const std::string t = Trim(line);
      if (!t.empty() && t.front() == '[') {
        section = Trim(t.substr(1, t.find(']') == std::string::npos ? std::string::npos
                                                                     : t.find(']') - 1));
        (void)ini.SectionExists(section);
        continue;
      }
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = Trim(line.substr(0, eq));
      (void)ini.ReadString(section, key, "");
      (void)ini.ReadInteger(section, key, -1);
      (void)ini.ValueExists(section, key);
    }

    // Write one value back and read it from the stored file.
    std::string value = text.substr(0, 64);
    ini.WriteString("Fuzz", "Key", value);
    for (char& c : value)
      if (c == '\r' || c == '\n') c = ' ';
    const wpk::TwpkIniFile stored(file);
    const std::string read = stored.ReadString("Fuzz", "Key", "<missing>");
    if (read != value) Fail("a written value does not read back", "[" + value + "] [" + read + "]");
    if (ini.ReadString("Fuzz", "Key", "<missing>") != value)
      Fail("a written value does not read back from memory", value);
  } catch (const wpk::EwpkIOError&) {
  }
  return 0;
}
