#include "base/ini_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/temp_folder.h"

namespace wpk {
namespace {

using test::FileMode;
using test::ReadAll;
using test::WriteAll;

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

TEST_F(IniFileTest, ExistingFileModeIsKept) {
  for (unsigned mode : {0600u, 0640u, 0400u | 0200u | 0040u | 0004u}) {
    SCOPED_TRACE(mode);
    WriteAll(FName, "[S]\nK=old\n");
    ASSERT_EQ(::chmod(FName.c_str(), mode), 0);
    TwpkIniFile ini(FName);
    ini.WriteString("S", "K", "new");
    EXPECT_EQ(FileMode(FName), mode);
    EXPECT_EQ(ReadAll(FName), "[S]\nK=new\n");
  }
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
