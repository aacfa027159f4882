#include "base/ini_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/temp_folder.h"

namespace wpk {
namespace {

namespace fs = std::filesystem;

using test::FileMode;
using test::ReadAll;
using test::WriteAll;

// The names in a folder.
std::set<std::string> Names(const test::TempFolder& aFolder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(aFolder.Path()))
    names.insert(e.path().filename().string());
  return names;
}

class TScopedUmask {
public:
  explicit TScopedUmask(mode_t aMask) : FOld(::umask(aMask)) {}
  ~TScopedUmask() { ::umask(FOld); }

private:
  mode_t FOld;
};

// Files may grow to aBytes only, for every user including root; writing
// beyond gives EFBIG instead of the signal.
class TScopedFileSizeLimit {
public:
  explicit TScopedFileSizeLimit(rlim_t aBytes) {
    FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &FOld);
    rlimit limit = FOld;
    limit.rlim_cur = aBytes;
    FActive = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~TScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &FOld);
    std::signal(SIGXFSZ, FOldHandler);
  }
  bool Active() const { return FActive; }

private:
  rlimit FOld{};
  void (*FOldHandler)(int) = nullptr;
  bool FActive = false;
};

class IniFileTest : public ::testing::Test {
protected:
  test::TempFolder FFolder;
  std::string FName = FFolder.File("settings.ini");
};

TEST_F(IniFileTest, MissingFileReadsDefaultsAndIsNotCreatedByReading) {
  TwpkIniFile ini(FName);
  EXPECT_EQ(ini.ReadString("S", "K", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadInteger("S", "K", 42), 42);
  EXPECT_FALSE(ini.SectionExists("S"));
  EXPECT_FALSE(std::filesystem::exists(FName));
}

TEST_F(IniFileTest, FirstWriteCreatesOwnerOnlyFileWithSection) {
  TwpkIniFile ini(FName);
  ini.WriteString("OpenAI_RealTime", "API_KEY", "test-key-123");
  EXPECT_EQ(ReadAll(FName), "[OpenAI_RealTime]\nAPI_KEY=test-key-123\n");
  EXPECT_EQ(FileMode(FName), 0600u);

  ini.WriteInteger("OpenAI_RealTime", "PROVIDER", 1);
  ini.WriteString("AZURE", "API_VERSION", "2024-05-15");
  EXPECT_EQ(ReadAll(FName),
            "[OpenAI_RealTime]\nAPI_KEY=test-key-123\nPROVIDER=1\n\n"
            "[AZURE]\nAPI_VERSION=2024-05-15\n");
  // A new object reads what the first one wrote.
  TwpkIniFile again(FName);
  EXPECT_EQ(again.ReadString("AZURE", "API_VERSION", ""), "2024-05-15");
  EXPECT_EQ(again.ReadInteger("OpenAI_RealTime", "PROVIDER", 0), 1);
}

TEST_F(IniFileTest, StoredFileIsOwnerOnlyWhateverItsOldModeAndTheUmask) {
  const struct {
    unsigned OldMode;  // 0: no old file
    mode_t Umask;
  } cases[] = {{0, 0}, {0, 022}, {0, 0277}, {0644, 022}, {0666, 0}, {0640, 077}, {0400, 022}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "old mode 0" << std::oct << c.OldMode << ", umask 0"
                                    << c.Umask);
    fs::remove(FName);
    if (c.OldMode != 0) {
      WriteAll(FName, "[S]\nK=old\n");
      ASSERT_EQ(::chmod(FName.c_str(), c.OldMode), 0);
    }
    TwpkIniFile ini(FName);
    {
      TScopedUmask mask(c.Umask);
      ini.WriteString("S", "K", "new");
    }
    EXPECT_EQ(FileMode(FName), 0600u);
    EXPECT_EQ(ReadAll(FName), "[S]\nK=new\n");
    EXPECT_EQ(Names(FFolder), std::set<std::string>{"settings.ini"});
  }
}

TEST_F(IniFileTest, TheOldFileIsReplacedNotRewritten) {
  WriteAll(FName, "[OpenAI_RealTime]\nAPI_KEY=test-key-old\n");
  // A reader that opened the old file keeps reading the old, complete text.
  const int reader = ::open(FName.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct stat before {};
  ASSERT_EQ(::stat(FName.c_str(), &before), 0);

  TwpkIniFile ini(FName);
  ini.WriteString("OpenAI_RealTime", "API_KEY", "test-key-not-a-real-key");

  char buffer[256];
  const ssize_t n = ::pread(reader, buffer, sizeof buffer, 0);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0),
            "[OpenAI_RealTime]\nAPI_KEY=test-key-old\n");
  struct stat after {};
  ASSERT_EQ(::stat(FName.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadAll(FName), "[OpenAI_RealTime]\nAPI_KEY=test-key-not-a-real-key\n");
  EXPECT_EQ(Names(FFolder), std::set<std::string>{"settings.ini"});
}

TEST_F(IniFileTest, FailedWritesLeaveTheOldFileAndNoTemporaryFile) {
  const std::string oldText = "[OpenAI_RealTime]\nAPI_KEY=test-key-not-a-real-key\n";
  const std::string longValue(4096, 'v');
  struct TCase {
    const char* Name;
    std::string File;
    // Breaks the next write; returns a guard that undoes it.
    std::function<std::shared_ptr<void>()> Break;
  };
  const TCase cases[] = {
      {"the file size limit stops the write", FName,
       [] {
         auto limit = std::make_shared<TScopedFileSizeLimit>(256);
         if (!limit->Active()) ADD_FAILURE() << "cannot set a file size limit";
         return limit;
       }},
      {"the file became a folder (rename fails)", FName,
       [this] {
         fs::remove(FName);
         fs::create_directory(FName);
         WriteAll(FName + "/inside", "x");
         return std::shared_ptr<void>();
       }},
      {"the folder is a regular file", FFolder.File("plain/settings.ini"),
       [this] {
         WriteAll(FFolder.File("plain"), "not a folder");
         return std::shared_ptr<void>();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::error_code ec;
    fs::remove_all(FName, ec);
    fs::remove(FFolder.File("plain"), ec);
    WriteAll(FName, oldText);
    ASSERT_EQ(::chmod(FName.c_str(), 0600), 0);
    TwpkIniFile ini(c.File);
    const std::set<std::string> names = [&] {
      auto guard = c.Break();
      const std::set<std::string> before = Names(FFolder);
      EXPECT_THROW(ini.WriteString("OpenAI_RealTime", "ORGANIZATION", longValue), EwpkIOError);
      // The batch form fails the same way.
      ini.BeginUpdate();
      ini.WriteString("OpenAI_RealTime", "API_KEY", "test-key-other-key");
      EXPECT_THROW(ini.EndUpdate(), EwpkIOError);
      EXPECT_FALSE(ini.Updating());
      EXPECT_TRUE(ini.Modified());
      EXPECT_EQ(Names(FFolder), before) << "a temporary file was left behind";
      return before;
    }();
    if (fs::is_regular_file(FName)) {
      EXPECT_EQ(ReadAll(FName), oldText);
      EXPECT_EQ(FileMode(FName), 0600u);
    }
    // What the object holds is stored once writing works again.
    if (c.File == FName) {
      fs::remove_all(FName, ec);
      ini.UpdateFile();
      EXPECT_FALSE(ini.Modified());
      TwpkIniFile again(FName);
      EXPECT_EQ(again.ReadString("OpenAI_RealTime", "API_KEY", ""), "test-key-other-key");
      EXPECT_EQ(again.ReadString("OpenAI_RealTime", "ORGANIZATION", ""), longValue);
    }
  }
}

TEST_F(IniFileTest, BatchStoresAllValuesWithOneReplacement) {
  WriteAll(FName, "[S]\nA=old\n");
  TwpkIniFile ini(FName);
  ini.BeginUpdate();
  ini.BeginUpdate();  // pairs nest
  ini.WriteString("S", "A", "1");
  ini.WriteInteger("S", "B", 2);
  ini.WriteString("T", "C", "3");
  EXPECT_TRUE(ini.Updating());
  EXPECT_TRUE(ini.Modified());
  EXPECT_EQ(ini.ReadString("T", "C", ""), "3");  // reads see the batch
  ini.EndUpdate();
  EXPECT_EQ(ReadAll(FName), "[S]\nA=old\n");  // not yet
  ini.EndUpdate();
  EXPECT_FALSE(ini.Updating());
  EXPECT_FALSE(ini.Modified());
  EXPECT_EQ(ReadAll(FName), "[S]\nA=1\nB=2\n\n[T]\nC=3\n");
  ini.EndUpdate();  // unbalanced: ignored
  EXPECT_FALSE(ini.Updating());

  // A batch without writes stores nothing, not even a missing file.
  const std::string other = FFolder.File("other.ini");
  TwpkIniFile empty(other);
  empty.BeginUpdate();
  empty.EndUpdate();
  EXPECT_FALSE(fs::exists(other));
  // UpdateFile stores at once, also inside a batch.
  empty.BeginUpdate();
  empty.WriteString("S", "K", "v");
  empty.UpdateFile();
  EXPECT_EQ(ReadAll(other), "[S]\nK=v\n");
  EXPECT_FALSE(empty.Modified());
  empty.EndUpdate();
  EXPECT_EQ(FileMode(other), 0600u);
}

TEST_F(IniFileTest, ASymbolicLinkStaysALink) {
  const std::string real = FFolder.File("real.ini");
  WriteAll(real, "[S]\nK=old\n");
  fs::create_symlink("real.ini", FName);
  TwpkIniFile ini(FName);
  ini.WriteString("S", "K", "new");
  EXPECT_TRUE(fs::is_symlink(FName));
  EXPECT_EQ(ReadAll(real), "[S]\nK=new\n");
  EXPECT_EQ(FileMode(real), 0600u);
  EXPECT_EQ(Names(FFolder), (std::set<std::string>{"real.ini", "settings.ini"}));
}

TEST_F(IniFileTest, WritesKeepEveryOtherLineInPlace) {
  WriteAll(FName,
           "; written by hand\n"
           "orphan=before any section\n"
           "\n"
           "[OpenAI_RealTime]\n"
           "# a comment\n"
           "API_KEY=old\n"
           "EXTRA=keep me\n"
           "\n"
           "[Other]\n"
           "A=1\n"
           "not a key line\n");
  TwpkIniFile ini(FName);
  ini.WriteString("OpenAI_RealTime", "API_KEY", "test-key-123");  // replaced in place
  ini.WriteString("OpenAI_RealTime", "ORGANIZATION", "org");      // after the section's last line
  ini.WriteString("Other", "B", "2");                             // end of the last section
  ini.WriteString("AZURE", "RESOURCE_NAME", "res");               // new section at the end
  EXPECT_EQ(ReadAll(FName),
            "; written by hand\n"
            "orphan=before any section\n"
            "\n"
            "[OpenAI_RealTime]\n"
            "# a comment\n"
            "API_KEY=test-key-123\n"
            "EXTRA=keep me\n"
            "ORGANIZATION=org\n"
            "\n"
            "[Other]\n"
            "A=1\n"
            "not a key line\n"
            "B=2\n"
            "\n"
            "[AZURE]\n"
            "RESOURCE_NAME=res\n");
  // Keys outside any section and comments are not values.
  EXPECT_EQ(ini.ReadString("OpenAI_RealTime", "orphan", "none"), "none");
  EXPECT_EQ(ini.ReadString("OpenAI_RealTime", "# a comment", "none"), "none");
}

TEST_F(IniFileTest, SectionAndKeyLookupIgnoresCase) {
  WriteAll(FName, "[OpenAI_RealTime]\nApi_Key=abc\n[azure]\nAPI_VERSION=v1\n");
  TwpkIniFile ini(FName);
  EXPECT_EQ(ini.ReadString("openai_realtime", "API_KEY", ""), "abc");
  EXPECT_EQ(ini.ReadString("OPENAI_REALTIME", "api_key", ""), "abc");
  EXPECT_EQ(ini.ReadString("AZURE", "api_version", ""), "v1");
  // Writing with another spelling updates the existing line, keeping the
  // file's own spelling of section and key.
  ini.WriteString("OPENAI_REALTIME", "API_KEY", "def");
  ini.WriteString("AZURE", "Api_Version", "v2");
  EXPECT_EQ(ReadAll(FName), "[OpenAI_RealTime]\nApi_Key=def\n[azure]\nAPI_VERSION=v2\n");
}

TEST_F(IniFileTest, ValuesAreKeptLiterally) {
  const std::string values[] = {"",           "a=b=c",     "  leading and trailing  ",
                                "x;y #z",     "\"quoted\"", "[not a section]",
                                "Grüße ✓",    "\t"};
  TwpkIniFile ini(FName);
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    ini.WriteString("S", "K", v);
    EXPECT_EQ(ini.ReadString("S", "K", "dflt"), v);
    EXPECT_EQ(TwpkIniFile(FName).ReadString("S", "K", "dflt"), v);
  }
  // Hand-written blanks around '=' belong to the value; the key is trimmed.
  WriteAll(FName, "[S]\n  K  = spaced \n");
  EXPECT_EQ(TwpkIniFile(FName).ReadString("S", "K", ""), " spaced ");
}

TEST_F(IniFileTest, EmptyValueIsNotTheDefault) {
  WriteAll(FName, "[S]\nK=\n");
  TwpkIniFile ini(FName);
  EXPECT_EQ(ini.ReadString("S", "K", "dflt"), "");
  EXPECT_TRUE(ini.ValueExists("S", "K"));
  EXPECT_EQ(ini.ReadString("S", "Missing", "dflt"), "dflt");
}

TEST_F(IniFileTest, ReadIntegerAcceptsOnlyDecimalIntegers) {
  const struct {
    const char* text;
    int32_t expected;
  } cases[] = {{"0", 0},         {"1", 1},       {"-1", -1},       {" 7 ", 7},
               {"+3", 3},        {"abc", -5},    {"12abc", -5},    {"", -5},
               {"0x10", -5},     {"1.5", -5},    {"2147483647", 2147483647},
               {"2147483648", -5}, {"- 1", -5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteAll(FName, std::string("[S]\nN=") + c.text + "\n");
    EXPECT_EQ(TwpkIniFile(FName).ReadInteger("S", "N", -5), c.expected);
  }
}

TEST_F(IniFileTest, FirstOfDuplicateSectionsAndKeysIsUsed) {
  WriteAll(FName, "[S]\nK=first\nK=second\n[S]\nK=third\n");
  TwpkIniFile ini(FName);
  EXPECT_EQ(ini.ReadString("S", "K", ""), "first");
  ini.WriteString("S", "K", "new");
  EXPECT_EQ(ReadAll(FName), "[S]\nK=new\nK=second\n[S]\nK=third\n");
}

TEST_F(IniFileTest, CrLfLineBreaksArePreserved) {
  WriteAll(FName, "[S]\r\nA=1\r\n");
  TwpkIniFile ini(FName);
  EXPECT_EQ(ini.ReadString("S", "A", ""), "1");
  ini.WriteString("S", "B", "2");
  EXPECT_EQ(ReadAll(FName), "[S]\r\nA=1\r\nB=2\r\n");
}

TEST_F(IniFileTest, LineBreaksInValuesCannotInjectLines) {
  TwpkIniFile ini(FName);
  ini.WriteString("S", "K", "one\ntwo\r\n[Evil]\nX=1");
  EXPECT_EQ(ReadAll(FName), "[S]\nK=one two  [Evil] X=1\n");
  EXPECT_FALSE(TwpkIniFile(FName).SectionExists("Evil"));
}

TEST_F(IniFileTest, WriteFailureRaisesIOError) {
  TwpkIniFile ini(FFolder.File("no-such-folder/settings.ini"));
  EXPECT_EQ(ini.ReadString("S", "K", "dflt"), "dflt");
  EXPECT_THROW(ini.WriteString("S", "K", "v"), EwpkIOError);
}

}  // namespace
}  // namespace wpk
