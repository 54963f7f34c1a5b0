/*
 * Google Test cases that pin down the behaviour of the OB_Tools helpers by their observed results:
 * locating the install folder, squeezing text, reading lines and configuration tables, dotted-quad
 * and reverse-lookup addresses, time differences, page and MIME checks, 16-bit length-prefixed
 * strings, line scanners, pattern search, sorting through OB_Compare, socket probing and cgroup
 * memory limits. ScratchInstall points OB_INSTALLDIR at a scratch folder so that OB_Log writes
 * into its "logs" subfolder, and the tests read those files back to check the messages. streamOf
 * and contents turn byte strings into rewound temporary streams and back. Several tests change
 * process-wide state (the environment, the reverse-lookup hook, registered listening ports,
 * OB_Log), so each one undoes its change before it ends. CgroupTree builds a control-group tree
 * and group list in a scratch folder and hands both paths to OB_Tools::machineMemory.
 */
#include "OB_Tools.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FileText.h"
#include "TempDir.h"
#include "OB_Log.h"
#include "OB_Object.h"

namespace {

using corrana_test::readFile;

// A scratch install directory (with "logs") named by OB_INSTALLDIR for the test's length.
class ScratchInstall {
 public:
  // The "logs" folder is made before OB_INSTALLDIR is set, so that an OB_Log::init in the test has
  // a folder to write name.log into.
  ScratchInstall() {
    mkdir((path_ + "/logs").c_str(), 0755);
    setenv("OB_INSTALLDIR", path_.c_str(), 1);
  }
  // Members are destroyed after this body runs, so the log is reset while the scratch folder still
  // exists, and later tests no longer see its path in the environment.
  ~ScratchInstall() {
    OB_Log::reset();
    unsetenv("OB_INSTALLDIR");
  }
  const std::string& path() const { return path_; }
  // The name is the one the test passed to OB_Log::init, e.g. "dir" is read from logs/dir.log.
  std::string log(const char* name) const { return readFile(path_ + "/logs/" + name + ".log"); }

 private:
  corrana_test::TempDir scratch_;
  // Declared after scratch_, so it is initialised from an already constructed TempDir; swapping
  // the two declarations would read a member that is not yet built.
  std::string path_ = scratch_.path();
};

// A stream over the given bytes, read from the start.
FILE* streamOf(const std::string& bytes) {
  // A rewind after writing is needed, or the first read would start at the end of the written
  // bytes.
  FILE* stream = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), stream);
  rewind(stream);
  return stream;
}

// Rewinds first, so every byte written so far is returned whatever the current position is.
std::string contents(FILE* stream) {
  rewind(stream);
  std::string bytes;
  // getc returns an int so that EOF stays apart from a 0xFF byte; NUL bytes are kept because
  // std::string tracks its own length.
  for (int c; (c = getc(stream)) != EOF;) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// ---- install directory

TEST(InstallDir, ComesFromEnvironment) {
  ScratchInstall install;
  EXPECT_EQ(std::string(OB_Tools::getInstallDir()), install.path());
  // EXPECT_EQ on two const char* compares the addresses, so every call must hand back the same
  // buffer.
  EXPECT_EQ(OB_Tools::getInstallDir(), OB_Tools::getInstallDir());
}

TEST(InstallDir, DefaultsToConfBesideProgramFolder) {
  // With the variable unset, the folder is derived from the test binary's own path: a binary at
  // /a/b/tests/run gives folder /a/b/tests, and the expected result is /a/b/conf.
  unsetenv("OB_INSTALLDIR");
  char program[PATH_MAX] = {};
  // readlink writes no terminator; the zeroed buffer and the size minus one leave one in place.
  ASSERT_GT(readlink("/proc/self/exe", program, sizeof program - 1), 0);
  std::string folder(program);
  folder = folder.substr(0, folder.rfind('/'));
  // If the folder already exists, mkdir's result is not looked at and the test is unaffected.
  mkdir((folder + "/../conf").c_str(), 0755);
  // Named as the folder it is, without the "..".
  const std::string expected = folder.substr(0, folder.rfind('/')) + "/conf";
  EXPECT_EQ(std::string(OB_Tools::getInstallDir()), expected);
}

TEST(InstallDir, FileOrOverlongNameEndsProcessWithMessage) {
  ScratchInstall install;
  std::string file = install.path() + "/plain";
  std::ofstream(file) << "x";
  // EXPECT_EXIT runs the block in a child process, so its log init and setenv never reach the
  // parent; the empty pattern accepts any stderr text, and the log file the child wrote is read
  // afterwards by the parent.
  EXPECT_EXIT(
      {
        OB_Log::init("dir", 0, nullptr);
        setenv("OB_INSTALLDIR", file.c_str(), 1);
        OB_Tools::getInstallDir();
      },
      ::testing::ExitedWithCode(1), "");
  // The file case must match the whole message, while the overlong case below only checks that the
  // message begins the same way.
  EXPECT_EQ(corrana_test::untimed(install.log("dir")),
            "the install directory " + file + " (OB_INSTALLDIR) does not exist or is no folder\n");

  // A 300-character last component is longer than the 255-byte name limit of the usual Linux file
  // systems, so the path cannot name a folder.
  std::string overlong = install.path() + "/" + std::string(300, 'a');
  EXPECT_EXIT(
      {
        OB_Log::init("long", 0, nullptr);
        setenv("OB_INSTALLDIR", overlong.c_str(), 1);
        OB_Tools::getInstallDir();
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(install.log("long").find("the install directory " + overlong), std::string::npos);
}

// ---- texts and lines

TEST(Squeeze, DropsLeadingRunsOrEverySetCharacter) {
  // Worked cases for "  a b ": mode 1 gives "a b ", mode 0 gives "ab" and mode 2 gives "ab ".
  char text[] = "  a b ";
  char out[16];
  EXPECT_STREQ(OB_Tools::squeeze(text, out, 1, nullptr), "a b ");
  EXPECT_STREQ(OB_Tools::squeeze(text, out, 0, nullptr), "ab");
  EXPECT_STREQ(OB_Tools::squeeze(text, out, 2, nullptr), "ab ");
  char date[] = "Tue Dec  8 07:31:46 2026\n";
  // A null output buffer makes squeeze work in place, as the next check on date shows; the set ":
  // \n" replaces the default blank, and the two adjacent literals are a single string.
  EXPECT_STREQ(OB_Tools::squeeze(date, nullptr, 0, ": \n"), "TueDec8073146" "2026");
  EXPECT_STREQ(date, "TueDec80731462026");
}

// getline returns the line's length and -1 at end of file, but it still fills the buffer with a
// last line that has no line end.
TEST(GetLine, ReportsEndOfFileButKeepsLastLineText) {
  FILE* stream = streamOf("first\nlast");
  char buffer[8];
  EXPECT_EQ(OB_Tools::getline(stream, buffer, 7), 5);
  EXPECT_STREQ(buffer, "first");
  EXPECT_EQ(OB_Tools::getline(stream, buffer, 7), -1);
  EXPECT_STREQ(buffer, "last");
  fclose(stream);

  // A CR LF line end leaves no CR in the line; a CR inside the line stays.
  stream = streamOf("Ti{}\r\na\rb\r\n");
  // "Ti{}" comes back as 4 characters, without the CR in front of the LF.
  EXPECT_EQ(OB_Tools::getline(stream, buffer, 7), 4);
  EXPECT_STREQ(buffer, "Ti{}");
  EXPECT_EQ(OB_Tools::getline(stream, buffer, 7), 3);
  EXPECT_STREQ(buffer, "a\rb");
  fclose(stream);

  stream = streamOf("abcdefghij\n");
  char exact[5];
  // With a limit of 4 the result is 4 characters plus a terminator, so the 5-byte buffer is just
  // enough and the limit does not count the NUL.
  EXPECT_EQ(OB_Tools::getline(stream, exact, 4), 4);
  EXPECT_STREQ(exact, "abcd");
  fclose(stream);
}

TEST(GetConfigValue, TakesTextBetweenBraces) {
  // The first argument is null in every case; empty braces give null, just like a line with no
  // braces at all.
  char line[] = "mName{www.example.org}\n";
  EXPECT_STREQ(OB_Tools::getConfigValue(nullptr, line), "www.example.org");
  char empty[] = "Title{}\n";
  EXPECT_EQ(OB_Tools::getConfigValue(nullptr, empty), nullptr);
  char bare[] = "plain\n";
  EXPECT_EQ(OB_Tools::getConfigValue(nullptr, bare), nullptr);
}

// ---- readConfig

struct Seen {
  // Collects, in order, each value that readConfig hands to a row's handler.
  std::vector<std::string> values;
};

// The context is the pointer passed as readConfig's third argument.
void remember(const char* value, void* context) {
  static_cast<Seen*>(context)->values.push_back(value);
}

// A result of 0 means that no line was refused; a refused line's number comes back instead, as the
// NUL test shows.
void readTable(const std::string& file, OB_Tools::Configuration* table, Seen* seen) {
  FILE* stream = streamOf(file);
  EXPECT_EQ(OB_Tools::readConfig(stream, table, seen), 0);
  fclose(stream);
}

TEST(ReadConfig, CutsTrailingCommentAndBlanksButKeepsInnerBlanks) {
  // Each row is key, default value and handler, and a row with a null key ends the table; the
  // separator can be ':', '=' or blanks.
  OB_Tools::Configuration table[] = {
      {"port", "default", nullptr},
      {"dbpath", "default", nullptr},
      {"range", "", remember},
      {"device", "default", nullptr},
      {nullptr, "", nullptr},
  };
  Seen seen;
  readTable(
      "# installation\n"
      "\n"
      "   port: 8189  # default\n"
      "dbpath = /srv/my db  \r\n"
      "range 10.0.0.1 10.0.0.9  # office\n"
      "device:eth0", table, &seen);
  EXPECT_STREQ(table[0].value, "8189");
  EXPECT_STREQ(table[1].value, "/srv/my db");
  // The handler row keeps the raw rest of its line, "# office" comment and double blank included,
  // while the plain rows have trailing comments, blanks and CR cut off.
  EXPECT_STREQ(table[2].value, "10.0.0.1 10.0.0.9  # office");
  EXPECT_STREQ(table[3].value, "eth0");
  ASSERT_EQ(seen.values.size(), 1u);
  EXPECT_EQ(seen.values[0], "10.0.0.1 10.0.0.9  # office");
}

// "portal: x" is taken by "port", the first row whose key is a prefix of the line, and the rest
// "al: x" becomes its value, so "portal" never matches.
TEST(ReadConfig, FirstPrefixRowTakesLineAndHandlerSeesEveryOccurrence) {
  OB_Tools::Configuration table[] = {
      {"port", "default", nullptr},
      {"portal", "default", nullptr},
      {"range", "", remember},
      {nullptr, "", nullptr},
  };
  Seen seen;
  readTable("range a b\nportal: x\nrange c d\n# range e f\n", table, &seen);
  EXPECT_STREQ(table[0].value, "al: x");
  EXPECT_STREQ(table[1].value, "default");
  // The handler sees "a b" and "c d" but not the commented "# range e f"; the row's own value is
  // the last one seen.
  ASSERT_EQ(seen.values.size(), 2u);
  EXPECT_EQ(seen.values[1], "c d");
  EXPECT_STREQ(table[2].value, "c d");
}

// Values are cut to 127 characters; in the long line, "port 1" starts right after the first 1024
// characters (7 + 1017) and must not be read as a line of its own, so port stays "2".
TEST(ReadConfig, LongValuesAreCutAndLongLinesDoNotSpillIntoNextLine) {
  OB_Tools::Configuration table[] = {
      {"dbpath", "default", nullptr},
      {"port", "default", nullptr},
      {nullptr, "", nullptr},
  };
  std::string longValue(300, 'v');
  // The 1100-character line ends in text that would read as a port line of its own.
  std::string longLine = "dbpath " + std::string(1024 - 7, 'w') + "port 1";
  readTable("dbpath " + longValue + "\nport 2\n" + longLine + "\n", table, nullptr);
  EXPECT_EQ(std::string(table[0].value), std::string(127, 'w'));
  EXPECT_STREQ(table[1].value, "2");

  // A last line with no newline is cut to 127 characters as well.
  readTable("dbpath " + longValue, table, nullptr);
  EXPECT_EQ(std::string(table[0].value), std::string(127, 'v'));
}

// A line holding a NUL byte is taken by no row (its value would end at the NUL and be read as
// another) and its number comes back for the caller to refuse; a UTF-8 byte-order mark before the
// first line is no part of its key.
TEST(ReadConfig, ANulLineIsTakenByNoRowAndAByteOrderMarkIsSkipped) {
  OB_Tools::Configuration table[] = {
      {"port", "default", nullptr},
      {"dbpath", "default", nullptr},
      {nullptr, "", nullptr},
  };
  // The explicit lengths 16 and 11 keep the NUL bytes inside the strings; the plain char*
  // constructor would stop at the first NUL.
  FILE* stream = streamOf("\xEF\xBB\xBFport 8191\n" + std::string("dbpath /srv\0/db\n", 16) +
                          std::string("\0dbpath /x\n", 11));
  EXPECT_EQ(OB_Tools::readConfig(stream, table, nullptr), 2);
  fclose(stream);
  EXPECT_STREQ(table[0].value, "8191");
  EXPECT_STREQ(table[1].value, "default");
  // A row's line stays 0 when no line matched it; the third line also starts with a NUL and
  // matches no row.
  EXPECT_EQ(table[1].line, 0);
}

// ---- addresses

int fakeLookup(uint32_t address, char* name, size_t size) {
  if (address == 0x0A000001) {
    snprintf(name, size, "%s", "Gateway.Example.ORG");
    return 0;
  }
  if (address == 0x0A000002) {
    name[0] = '\0';
    return 0;
  }
  return -1;
}

TEST(Addresses, DottedQuadAndReverseLookup) {
  char quad[16];
  // The most significant byte comes first: C0 A8 0A 01 gives 192.168.10.1.
  EXPECT_STREQ(OB_Tools::IPAddressString(0xC0A80A01, quad), "192.168.10.1");
  EXPECT_STREQ(OB_Tools::IPAddressString(0xFFFFFFFF, quad), "255.255.255.255");

  // The hook is process-wide, so it is set back to null at the end of the test for the tests that
  // follow.
  OB_Tools::setReverseLookup(fakeLookup);
  char name[128];
  uint32_t named = 0x0A000001, empty = 0x0A000002, unknown = 0x0A000003;
  // The name comes back lower-cased; an empty name or a failed lookup falls back to the dotted
  // quad.
  EXPECT_STREQ(OB_Tools::resolveIP(&named, name, sizeof name), "gateway.example.org");
  EXPECT_STREQ(OB_Tools::resolveIP(&empty, name, sizeof name), "10.0.0.2");
  EXPECT_STREQ(OB_Tools::resolveIP(&unknown, name, sizeof name), "10.0.0.3");
  char small[8];
  // An 8-byte buffer holds 7 characters and a terminator, so the name and the quad are both cut to
  // 7.
  EXPECT_STREQ(OB_Tools::resolveIP(&named, small, sizeof small), "gateway");
  EXPECT_STREQ(OB_Tools::resolveIP(&unknown, small, sizeof small), "10.0.0.");
  OB_Tools::setReverseLookup(nullptr);
}

// ---- time

TEST(TimeSubtract, BorrowsMicrosecondsAndSpansLargeGaps) {
  timeval a{5, 100}, b{3, 200};
  // (5 - 3) * 1000000 + (100 - 200) = 1999900 microseconds; swapping the arguments gives the
  // negative.
  EXPECT_EQ(OB_Tools::timeSubtract(&a, &b), 1999900);
  EXPECT_EQ(OB_Tools::timeSubtract(&b, &a), -1999900);
  timeval later{1700003000, 0}, earlier{1700000000, 1};
  // 3000 s minus 1 µs is 2999999999, more than an int32 can hold, so it needs the 64-bit result.
  EXPECT_EQ(OB_Tools::timeSubtract(&later, &earlier), 2999999999LL);
  // The 32-bit form clamps to INT32_MAX, or to INT32_MIN when negative, rather than wrapping.
  EXPECT_EQ(OB_Tools::timeSubtract32(&later, &earlier), INT32_MAX);
  EXPECT_EQ(OB_Tools::timeSubtract32(&earlier, &later), INT32_MIN);
  EXPECT_EQ(OB_Tools::timeSubtract32(&a, &b), 1999900);

  timeval now{0, 77};
  // tv_usec starts at 77, so the check shows this gettimeofday clears the microseconds; the
  // seconds bound only checks that a current clock was read.
  EXPECT_EQ(OB_Tools::gettimeofday(&now, nullptr), 0);
  EXPECT_EQ(now.tv_usec, 0);
  EXPECT_GT(now.tv_sec, 1600000000);
}

// ---- page tests

TEST(PageTests, StatusMimeSpaceAndEntryPoint) {
  // Four- and three-digit texts are checked as given, and both a two-digit text and null are
  // refused.
  EXPECT_EQ(OB_Tools::isValidPage("2045"), 0);
  EXPECT_EQ(OB_Tools::isValidPage("2031"), 1);
  EXPECT_EQ(OB_Tools::isValidPage("304"), 1);
  EXPECT_EQ(OB_Tools::isValidPage("20"), 0);
  EXPECT_EQ(OB_Tools::isValidPage(nullptr), 0);

  EXPECT_EQ(OB_Tools::isContentMIME("text/html"), 1);
  EXPECT_EQ(OB_Tools::isContentMIME("x-application/zip"), 1);
  // The check is case-sensitive, so "Text/html" is refused.
  EXPECT_EQ(OB_Tools::isContentMIME("Text/html"), 0);
  EXPECT_EQ(OB_Tools::isContentMIME("image/gif"), 0);

  EXPECT_EQ(OB_Tools::isAllSpace(""), 1);
  EXPECT_EQ(OB_Tools::isAllSpace(" \t\r\n"), 1);
  EXPECT_EQ(OB_Tools::isAllSpace("  x "), 0);

  char host[] = "WWW.Example.Org";
  // A referer that holds the host gives 0, and the host is lower-cased in place as it is compared.
  EXPECT_EQ(OB_Tools::isEntryPoint(host, "http://WWW.EXAMPLE.ORG/index.html", "text/html"), 0);
  EXPECT_STREQ(host, "www.example.org");
  EXPECT_EQ(OB_Tools::isEntryPoint(host, "http://other.net/", "text/html"), 1);
  EXPECT_EQ(OB_Tools::isEntryPoint(host, "", "image/gif"), 0);
  // With a null referer and a text type the answer is 1.
  EXPECT_EQ(OB_Tools::isEntryPoint(host, nullptr, "text/plain"), 1);
  std::string farReferer = std::string(1100, 'x') + "www.example.org";
  // A host name that begins past the 1100th character is not found, so the page counts as an entry
  // point.
  EXPECT_EQ(OB_Tools::isEntryPoint(host, farReferer.c_str(), "text/html"), 1);
}

// The rule in place of a lower-cased copy: same answers, the pattern left as given.
TEST(Tools, EntryPointIgnoringCaseMatchesTheCopyingRule) {
  EXPECT_EQ(OB_Tools::isContentMIME("multipart/x-video/mp4"), 1);
  EXPECT_EQ(OB_Tools::isContentMIME("textual/plain"), 0);
  EXPECT_EQ(OB_Tools::isContentMIME("/text"), 0);

  const char host[] = "WWW.Example.Org";
  // Case is ignored on both sides, and the const host is left as given.
  EXPECT_EQ(OB_Tools::isEntryPointIgnoringCase(host, "HTTP://www.example.ORG/a", "text/html"), 0);
  EXPECT_STREQ(host, "WWW.Example.Org");
  EXPECT_EQ(OB_Tools::isEntryPointIgnoringCase(host, "http://www.example.co/", "text/html"), 1);
  EXPECT_EQ(OB_Tools::isEntryPointIgnoringCase(nullptr, "http://a/", "text/html"), 0);
  EXPECT_EQ(OB_Tools::isEntryPointIgnoringCase(host, "", "video/mp4"), 1);

  // Only the referer's first 1022 characters are searched: a name ending at the 1022nd counts.
  const std::string name = "www.example.org";
  // 1007 'x' characters plus the 15-character name end exactly at character 1022; the "y" prefix
  // pushes the name's end to 1023, out of reach.
  const std::string within = std::string(1022 - name.size(), 'x') + name;
  EXPECT_EQ(OB_Tools::isEntryPointIgnoringCase(host, within.c_str(), "text/html"), 0);
  EXPECT_EQ(OB_Tools::isEntryPointIgnoringCase(host, ("y" + within).c_str(), "text/html"), 1);
  char copy[] = "WWW.Example.Org";
  EXPECT_EQ(OB_Tools::isEntryPoint(copy, ("y" + within).c_str(), "text/html"), 1);
  // Only the first length characters of the text are searched: two characters cannot hold "ABC".
  EXPECT_EQ(OB_Tools::containsIgnoringCase("abc", 3, "ABC"), true);
  EXPECT_EQ(OB_Tools::containsIgnoringCase("abc", 2, "ABC"), false);
}

// ---- 16-bit length texts

TEST(LengthText, WritesLittleEndianLengthAndAtMost65535Bytes) {
  FILE* stream = tmpfile();
  // Each string is written as a 2-byte little-endian length followed by its bytes, with no
  // terminator.
  EXPECT_EQ(OB_Tools::writeString("abc", stream), 0);
  EXPECT_EQ(OB_Tools::writeString("", stream), 0);
  EXPECT_EQ(contents(stream), std::string("\x03\x00" "abc" "\x00\x00", 7));
  fclose(stream);

  stream = tmpfile();
  EXPECT_EQ(OB_Tools::writeString(std::string(300, 'z').c_str(), stream), 0);
  std::string bytes = contents(stream);
  ASSERT_EQ(bytes.size(), 302u);
  // 300 is 0x012C, stored low byte first as 2C 01.
  EXPECT_EQ(bytes.substr(0, 2), std::string("\x2C\x01", 2));
  fclose(stream);

  stream = tmpfile();
  EXPECT_EQ(OB_Tools::writeString(std::string(70000, 'q').c_str(), stream), 0);
  bytes = contents(stream);
  ASSERT_EQ(bytes.size(), 2u + 65535u);
  // 70000 bytes are clamped to 65535, written as FF FF and followed by exactly that many bytes.
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFF", 2));
  fclose(stream);
}

TEST(LengthText, ReadersRoundTripAndRefuseBadLengths) {
  FILE* stream = tmpfile();
  OB_Tools::writeString("ambervolte", stream);
  OB_Tools::writeString("", stream);
  OB_Tools::writeString("eth0", stream);
  rewind(stream);
  char magic[16];
  // A limit of 15 leaves room for the 10 characters and a terminator.
  EXPECT_EQ(OB_Tools::readStringNoMalloc(magic, 15, stream), 0);
  EXPECT_STREQ(magic, "ambervolte");
  char* text = reinterpret_cast<char*>(1);
  // text starts at a non-null value to show that the reader overwrites it: an empty string comes
  // back as null, not as an empty allocation.
  EXPECT_EQ(OB_Tools::readStringMalloc(&text, stream), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(OB_Tools::readStringMalloc(&text, stream), 0);
  EXPECT_STREQ(text, "eth0");
  free(text);
  // Past the last string, the result is -1 and the pointer is null.
  EXPECT_EQ(OB_Tools::readStringMalloc(&text, stream), -1);
  EXPECT_EQ(text, nullptr);
  fclose(stream);

  char prefix[9];
  stream = streamOf(std::string("\x09\x00" "123456789", 11));
  // A length of 9 is more than the limit of 8 and is refused.
  EXPECT_EQ(OB_Tools::readStringNoMalloc(prefix, 8, stream), -1);
  fclose(stream);
  stream = streamOf(std::string("\x08\x00" "1234", 6));
  // A length of 8 with only 4 bytes present fails, yet the 4 bytes read are left terminated in the
  // buffer.
  EXPECT_EQ(OB_Tools::readStringNoMalloc(prefix, 8, stream), -1);
  EXPECT_STREQ(prefix, "1234");
  fclose(stream);
}

TEST(LengthText, MallocReaderFreesAndNullsOnShortOrLongText) {
  FILE* stream = streamOf(std::string("\x05\x00" "ab", 4));
  char* text = reinterpret_cast<char*>(1);
  // Two bytes where 5 were declared fail, and the pointer is nulled rather than left dangling.
  EXPECT_EQ(OB_Tools::readStringMalloc(&text, stream), -1);
  EXPECT_EQ(text, nullptr);
  fclose(stream);

  // Little-endian 01 08 is 2049, one past the 2048 bytes that the next case shows to be accepted.
  stream = streamOf(std::string("\x01\x08", 2) + std::string(2049, 'x'));
  text = reinterpret_cast<char*>(1);
  EXPECT_EQ(OB_Tools::readStringMalloc(&text, stream), -1);
  EXPECT_EQ(text, nullptr);
  fclose(stream);

  stream = streamOf(std::string("\x00\x08", 2) + std::string(2048, 'x'));
  EXPECT_EQ(OB_Tools::readStringMalloc(&text, stream), 0);
  EXPECT_EQ(strlen(text), 2048u);
  free(text);
  fclose(stream);
}

// ---- scanners

TEST(Scanners, WhiteSpaceAndLineEnds) {
  const char text[] = " \t\r\nword \tnext\r\n\r\nbody";
  const char* end = text + sizeof text - 1;
  const char* p = text;
  // text holds blank, tab, CR, LF at 0 to 3, "word" at 4, blank and tab at 8 and 9, "next" at 10,
  // CR LF at 14 and 16, and "body" at 18; end is text + 22. The limit text + 2 stops the skip
  // before the CR.
  OB_Tools::LWS(&p, text + 2);
  EXPECT_EQ(p, text + 2);
  // Skips the CR LF at 2 and 3 and stops at 'w'.
  OB_Tools::LWS_r(&p);
  EXPECT_EQ(p, text + 4);
  p += 4;
  // From position 8, the blank and the tab are skipped.
  OB_Tools::RmWhiteSpace_r(&p);
  EXPECT_EQ(*p, 'n');

  // The range holds a full CR LF, so a line end is found.
  EXPECT_EQ(OB_Tools::ScanLine_r(text + 4, end), 1);
  // The range stops at 15, before the LF, so it holds no complete line end.
  EXPECT_EQ(OB_Tools::ScanLine_r(text + 4, text + 15), 0);
  EXPECT_EQ(OB_Tools::ScanLine_r(end, end), 0);

  p = text + 4;
  // Moves past "word \tnext\r\n" to position 16.
  EXPECT_EQ(OB_Tools::IgnoreLine_r(&p, end), 1);
  EXPECT_EQ(std::string(p), "\r\nbody");
  p = text + 16;
  EXPECT_EQ(OB_Tools::IgnoreLine_r(&p, end), 1);
  EXPECT_STREQ(p, "body");
  // No line end is left before end: the result is 0 and p is moved to end.
  EXPECT_EQ(OB_Tools::IgnoreLine_r(&p, end), 0);
  EXPECT_EQ(p, end);
}

TEST(Tokens, SavePointersKeepTokenisersApart) {
  char first[] = "a;b;c";
  char second[] = "x y";
  char* saveFirst = nullptr;
  char* saveSecond = nullptr;
  // Each tokeniser keeps its own save pointer, so interleaved calls on two strings do not disturb
  // each other.
  EXPECT_STREQ(OB_Tools::strtok(first, ";", &saveFirst), "a");
  EXPECT_STREQ(OB_Tools::strtok(second, " ", &saveSecond), "x");
  EXPECT_STREQ(OB_Tools::strtok(nullptr, ";", &saveFirst), "b");
  EXPECT_STREQ(OB_Tools::strtok(nullptr, " ", &saveSecond), "y");
  EXPECT_STREQ(OB_Tools::strtok(nullptr, ";", &saveFirst), "c");
  EXPECT_EQ(OB_Tools::strtok(nullptr, ";", &saveFirst), nullptr);
  char* copy = OB_Tools::strdup("dup");
  EXPECT_STREQ(copy, "dup");
  free(copy);
  // A null source gives a null copy.
  EXPECT_EQ(OB_Tools::strdup(nullptr), nullptr);
}

// ---- findPattern

TEST(FindPattern, FindsFirstOccurrenceAtOrAfterStart) {
  const char buffer[] = "aaabHTTP/1.0";
  int length = sizeof buffer - 1;
  // Arguments are pattern, its length, the buffer, its length, a case flag and the start offset;
  // "aab" is found at 1 inside "aaab", after the partial match at 0 fails.
  EXPECT_EQ(OB_Tools::findPattern("aab", 3, buffer, length, 1, 0), 1);
  EXPECT_EQ(OB_Tools::findPattern("HTTP/", 5, buffer, length, 1, 0), 4);
  // Only matches at or after the start count, and "HTTP/" begins at 4.
  EXPECT_EQ(OB_Tools::findPattern("HTTP/", 5, buffer, length, 1, 5), -1);
  EXPECT_EQ(OB_Tools::findPattern("z", 1, buffer, length, 1, 0), -1);
  EXPECT_EQ(OB_Tools::findPattern("1.0", 3, buffer, length, 1, 9), 9);
  // A match that would run past the buffer's end is not reported.
  EXPECT_EQ(OB_Tools::findPattern("1.0x", 4, buffer, length, 1, 9), -1);
  EXPECT_EQ(OB_Tools::findPattern("a", 1, buffer, length, 1, length), -1);
  EXPECT_EQ(OB_Tools::findPattern("a", 1, buffer, length, 1, -1), -1);
  EXPECT_EQ(OB_Tools::findPattern("a", 0, buffer, length, 1, 0), -1);
  EXPECT_EQ(OB_Tools::findPattern(nullptr, 1, buffer, length, 1, 0), -1);
  EXPECT_EQ(OB_Tools::findPattern("http/", 5, buffer, length, 1, 0), -1);
  // With flag 1 the search is case-sensitive; with 0, "http/" matches "HTTP/" at 4.
  EXPECT_EQ(OB_Tools::findPattern("http/", 5, buffer, length, 0, 0), 4);
}

// ---- sort

class Keyed : public virtual OB_Compare {
  // Gives Keyed the identity that obQuery uses to reach it from its OB_Object and OB_Compare
  // faces.
  OB_CLASS_IDENTITY(Keyed, 0x7E570001, "Keyed", OB_Compare)

 public:
  Keyed(int key, int serial) : key_(key), serial_(serial) {}
  // Three-way by key when how is 0, as the default comparison asks.
  int compare(OB_Compare* other, int how) override {
    Keyed* that = obQuery<Keyed>(other);
    // Any other comparison kind, or an object that is not a Keyed, answers -1.
    if (how != 0 || that == nullptr) return -1;
    return key_ < that->key_ ? -1 : key_ > that->key_ ? 1 : 0;
  }
  int key_;
  int serial_;
};

int equalityOnly(OB_Object* a, OB_Object* b) {
  // Answers only 0 or -1, never 1, so the sort receives no "greater" result.
  return obQuery<Keyed>(a)->key_ == obQuery<Keyed>(b)->key_ ? 0 : -1;
}

int descending(OB_Object* a, OB_Object* b) {
  // Keys are 0 to 16, so the difference cannot overflow.
  return obQuery<Keyed>(b)->key_ - obQuery<Keyed>(a)->key_;
}

std::vector<Keyed*> makeKeyed(int n) {
  std::vector<Keyed*> items;
  unsigned seed = 12345;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Keys fall in 0..16, so 1000 items repeat each key many times; the serial records creation
    // order for the stability check.
    items.push_back(new Keyed(static_cast<int>((seed >> 16) % 17), i));
  }
  return items;
}

std::vector<OB_Object*> faces(const std::vector<Keyed*>& items) {
  std::vector<OB_Object*> objects;
  // The sort works on OB_Object faces, not on the Keyed pointers themselves.
  for (Keyed* item : items) objects.push_back(obQuery<OB_Object>(item));
  return objects;
}

TEST(Sort, DefaultComparisonSortsStablyThroughCompareFace) {
  std::vector<Keyed*> items = makeKeyed(1000);
  std::vector<OB_Object*> objects = faces(items);
  // A null comparator makes the sort call each object's compare with how 0.
  OB_Tools::sort(objects.data(), static_cast<int>(objects.size()), nullptr);
  for (size_t i = 1; i < objects.size(); ++i) {
    Keyed* before = obQuery<Keyed>(objects[i - 1]);
    Keyed* after = obQuery<Keyed>(objects[i]);
    ASSERT_LE(before->key_, after->key_);
    // Equal keys must keep creation order, which makes the default sort stable.
    if (before->key_ == after->key_) {
      ASSERT_LT(before->serial_, after->serial_);
    }
  }
  // Given a comparator, the sort uses it instead of the objects' own compare.
  OB_Tools::sort(objects.data(), static_cast<int>(objects.size()), descending);
  for (size_t i = 1; i < objects.size(); ++i)
    ASSERT_GE(obQuery<Keyed>(objects[i - 1])->key_, obQuery<Keyed>(objects[i])->key_);
  for (Keyed* item : items) obRelease(item);
}

TEST(Sort, EqualityOnlyOrMissingFacesLeaveOrderAlone) {
  std::vector<Keyed*> items = makeKeyed(257);
  std::vector<OB_Object*> objects = faces(items);
  std::vector<OB_Object*> original = objects;
  // With equalityOnly on 257 items, the order is expected to stay exactly as it was.
  OB_Tools::sort(objects.data(), static_cast<int>(objects.size()), equalityOnly);
  EXPECT_EQ(objects, original);

  std::vector<OB_Object*> plain;
  for (int i = 0; i < 5; ++i) plain.push_back(OB_Object::create());
  // Five objects without a Keyed face and one with it: the null-comparator sort leaves them all in
  // place.
  plain.push_back(original[0]);
  std::vector<OB_Object*> plainOrder = plain;
  OB_Tools::sort(plain.data(), static_cast<int>(plain.size()), nullptr);
  EXPECT_EQ(plain, plainOrder);
  // plain[5] is original[0], which is released with the items below, so only the five created here
  // are released now.
  for (int i = 0; i < 5; ++i) obRelease(plain[i]);
  // A null array and a zero count must both return without touching anything.
  OB_Tools::sort(nullptr, 3, nullptr);
  OB_Tools::sort(objects.data(), 0, nullptr);
  for (Keyed* item : items) obRelease(item);
}

// ---- sockets

int openFds() {
  // The count includes ".", ".." and the directory's own descriptor; only differences between
  // counts are compared, so that offset cancels out.
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

TEST(TestSocket, ClosesItsSocketAndTakesOwnListeningPortsAsFree) {
  ScratchInstall install;
  OB_Log::init("socket", 0, nullptr);
  // sin_port stays 0 from the value-initialised address, so the kernel picks a free port, and
  // getsockname reads it back.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  int port = ntohs(address.sin_port);

  int fds = openFds();
  EXPECT_EQ(OB_Tools::testSocket(port), 0);
  // testSocket returns 0 while another socket listens on the port, and leaves no descriptor
  // behind.
  EXPECT_EQ(openFds(), fds);
  OB_Tools::registerListeningPort(port);
  // Registration is counted: after two registrations the first unregister still leaves the port
  // counted as free, and only the second makes it busy again.
  OB_Tools::registerListeningPort(port);
  EXPECT_EQ(OB_Tools::testSocket(port), 1);
  OB_Tools::unregisterListeningPort(port);
  EXPECT_EQ(OB_Tools::testSocket(port), 1);
  OB_Tools::unregisterListeningPort(port);
  EXPECT_EQ(OB_Tools::testSocket(port), 0);
  close(listener);
  EXPECT_EQ(OB_Tools::testSocket(port), 1);
  // One fewer than before, because the listener is now closed.
  EXPECT_EQ(openFds(), fds - 1);
  // 70000 does not fit a 16-bit port; the result is 0 and the log says "Invalid argument".
  EXPECT_EQ(OB_Tools::testSocket(70000), 0);
  OB_Log::reset();

  std::string log = install.log("socket");
  const std::string inUse = " - can't listen on port " + std::to_string(port) +
                            ": Address already in use\n";
  size_t first = log.find(inUse);
  ASSERT_NE(first, std::string::npos) << log;
  // The two busy probes each log the in-use message, so it must appear twice.
  EXPECT_NE(log.find(inUse, first + 1), std::string::npos);
  EXPECT_NE(log.find(" - can't listen on port 70000: Invalid argument\n"), std::string::npos);
}

TEST(SocketErrors, TextsByCodeAndCodesFromErrno) {
  // Numeric codes map to fixed texts, and unknown codes such as 0 give "Unknown"; errno values map
  // onto those same codes, with 0 kept as 0.
  EXPECT_STREQ(socketErrorString(10048), "Address already in use");
  EXPECT_STREQ(socketErrorString(10004), "Interrupted system call");
  EXPECT_STREQ(socketErrorString(11004), "No data record available");
  EXPECT_STREQ(socketErrorString(0), "Unknown");
  EXPECT_STREQ(socketErrorString(10000), "Unknown");
  EXPECT_EQ(socketErrorFromErrno(EADDRINUSE), 10048);
  EXPECT_EQ(socketErrorFromErrno(ECONNREFUSED), 10061);
  EXPECT_EQ(socketErrorFromErrno(0), 0);
}

}  // namespace

namespace {

// A fake control group tree and the process's group list, in a scratch folder.
class CgroupTree {
 public:
  // Writes text as the file at path (below the tree's root), making its folders.
  void limit(const std::string& path, const std::string& text) {
    // Paths under "/memory" get the older hierarchy's memory.limit_in_bytes and all others get
    // memory.max; rfind with position 0 is a starts-with test.
    std::filesystem::create_directories(root() + path);
    std::ofstream(root() + path + "/" + (path.rfind("/memory", 0) == 0 ? "memory.limit_in_bytes"
                                                                        : "memory.max"))
        << text << "\n";
  }
  void groups(const std::string& text) { std::ofstream(list()) << text; }
  std::string root() const { return dir_.path() + "/cgroup"; }
  std::string list() const { return dir_.path() + "/self-cgroup"; }
  // Passing both the tree root and the group-list path lets machineMemory read the scratch files
  // instead of the system's.
  uint64_t memory() const { return OB_Tools::machineMemory(root(), list()); }

 private:
  corrana_test::TempDir dir_;
};

// Page count times page size: the result expected when no group sets a limit.
uint64_t physicalMemory() {
  return static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
         static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

// The service's own group and every group above it bound the memory, the lowest limit winning;
// none set (or none readable) leaves the machine's memory.
TEST(OB_ToolsMachineMemory, TheLowestLimitOfTheOwnGroupAndItsParentsWins) {
  constexpr uint64_t kMiB = 1 << 20;
  {
    CgroupTree tree;
    tree.groups("0::/system.slice/corramon.service\n");
    // "max" sets no limit, so the service's own 64 MiB applies first; the parent's 48 MiB then
    // wins, and after that the root's 40 MiB.
    tree.limit("/system.slice", "max");
    tree.limit("/system.slice/corramon.service", std::to_string(64 * kMiB));
    EXPECT_EQ(tree.memory(), 64 * kMiB);
    tree.limit("/system.slice", std::to_string(48 * kMiB));
    EXPECT_EQ(tree.memory(), 48 * kMiB);
    tree.limit("", std::to_string(40 * kMiB));  // a group namespace's root shows its own
    EXPECT_EQ(tree.memory(), 40 * kMiB);
  }
  {
    CgroupTree tree;
    tree.groups("0::/system.slice/corramon.service\n");
    tree.limit("/system.slice", "max");
    tree.limit("/system.slice/corramon.service", "max");
    EXPECT_EQ(tree.memory(), physicalMemory());
    // A path outside the group namespace is not followed out of the tree.
    tree.groups("0::/../../elsewhere\n");
    EXPECT_EQ(tree.memory(), physicalMemory());
  }
  {
    // The older hierarchy's memory controller, beside a unified one that holds no limit.
    CgroupTree tree;
    tree.groups("12:cpu,cpuacct:/docker/abc\n7:memory:/docker/abc\n0::/docker/abc\n");
    // The own group's 56 MiB is below the very large parent value, so it wins even though the
    // unified tree holds no limit.
    tree.limit("/memory/docker", "9223372036854771712");
    tree.limit("/memory/docker/abc", std::to_string(56 * kMiB));
    EXPECT_EQ(tree.memory(), 56 * kMiB);
  }
  {
    // No group list to read: the root's own limit, as before.
    CgroupTree tree;
    // Without a self-cgroup file, only the root's memory.max is consulted.
    tree.limit("", std::to_string(72 * kMiB));
    EXPECT_EQ(tree.memory(), 72 * kMiB);
  }
}
