// The ini-file functions and the settings read from NetDebugCfg.ini.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "medianet/netsettings.h"
#include "medianet/vxvsys.h"

namespace {

// Creates a unique directory under /tmp on construction and deletes it with all its files on
// destruction. The error_code overload of remove_all keeps the destructor from throwing.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/medianet_ini_XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX inside the array, so the template must be a
        // writable char array, not a string literal.
        m_path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    // Writes in binary mode so CR LF pairs reach the file unchanged. The temporary ofstream closes
    // at the end of the statement, before the path is returned. Reusing a name overwrites that
    // file.
    std::string File(const std::string& name, const std::string& content) const {
        const std::string p = m_path + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Reads the whole file in binary, so expected line endings are compared byte for byte.
std::string ReadFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Wraps GetRegKeyString with the default "dflt" and a 256-byte buffer. On failure it returns
// "<missing:" plus whatever the buffer then holds plus ">", so a row shows both that the lookup
// failed and that the default was copied, e.g. "<missing:dflt>". If found is given, it receives
// the raw result.
std::string Get(const std::string& path, const char* sec, const char* key, BOOL32* found = nullptr) {
    char buf[256];
    const BOOL32 r = GetRegKeyString(path.c_str(), sec, key, "dflt", buf, sizeof buf);
    if (found) *found = r;
    return r ? std::string(buf) : std::string("<missing:") + buf + ">";
}

}  // namespace

TEST(IniRead, LookupRulesTable) {
    TempDir d;
    // The 52 'k's put the '=' past column 50. The rows below show that "Before" is still found but
    // "Later", after that line, is not.
    const std::string longKey(52, 'k');
    const std::string p = d.File("a.ini",
                                 "; leading comment\r\n"
                                 "[ Main ]\r\n"
                                 "  Plain =  value one \t\r\n"
                                 "Empty =\r\n"
                                 "Two = a = b \r\n"
                                 "# Hashed = no\n"
                                 "// Slashed = no\n"
                                 "-- Dashed = no\n"
                                 "/* Block = no */\n"
                                 "/*\n"
                                 "Inside = no\n"
                                 "still inside */\n"
                                 "After = yes\n"
                                 "CASE = upper\n"
                                 "[Other]\n"
                                 "Far = other\n"
                                 "[Long]\n"
                                 "Before = seen\n" +
                                     longKey + " = x\n" + "Later = hidden\n");
    // Section and key names match regardless of case: "main", "MAIN" and "Main" all find "[ Main
    // ]", whose name has blanks inside the brackets.
    struct Case {
        const char* sec;
        const char* key;
        const char* want;
    } cases[] = {
        {"main", "plain", "value one"},         // case, blanks and tabs, CR LF
        {"MAIN", "Two", "a = b"},               // everything after the first '='
        {"Main", "Empty", "<missing:dflt>"},    // an empty value is missing
        {"Main", "Hashed", "<missing:dflt>"},   {"Main", "Slashed", "<missing:dflt>"},
        {"Main", "Dashed", "<missing:dflt>"},   {"Main", "Block", "<missing:dflt>"},
        {"Main", "Inside", "<missing:dflt>"},   {"Main", "After", "yes"},
        {"Main", "case", "upper"},              {"Main", "Far", "<missing:dflt>"},  // stops at the next section
        {"Other", "Far", "other"},              {"Nowhere", "Far", "<missing:dflt>"},
        {"Long", "Before", "seen"},             {"Long", "Later", "<missing:dflt>"},  // '=' past column 50
    };
    // The section/key label identifies the failing row.
    for (const auto& c : cases) EXPECT_EQ(Get(p, c.sec, c.key), c.want) << c.sec << "/" << c.key;
}

// One unclosed "/*" in a file ends nothing but that lookup.
TEST(IniRead, UnclosedBlockCommentStaysInItsLookup) {
    TempDir d;
    const std::string bad = d.File("bad.ini", "[S]\n/* never closed\nK = 1\n");
    const std::string good = d.File("good.ini", "[S]\nK = 2\n");
    EXPECT_EQ(Get(bad, "S", "K"), "<missing:dflt>");
    EXPECT_EQ(Get(good, "S", "K"), "2");
    // Alternating files twice checks that the open-comment state of bad.ini does not reach the
    // next lookup of either file.
    EXPECT_EQ(Get(bad, "S", "K"), "<missing:dflt>");
    EXPECT_EQ(Get(good, "S", "K"), "2");
}

TEST(IniRead, DefaultsSizesAndOpenFiles) {
    TempDir d;
    const std::string p = d.File("a.ini", "[S]\nKey = abcdef\nNum = 42x\n");
    // A 4-byte buffer holds only "abc", yet the lookup still counts as found.
    char buf[4];
    EXPECT_TRUE(GetRegKeyString(p.c_str(), "S", "Key", "zz", buf, sizeof buf));
    EXPECT_STREQ(buf, "abc");  // size - 1 characters and the terminator
    // A null path and a missing file both return FALSE and copy the default.
    EXPECT_FALSE(GetRegKeyString(nullptr, "S", "Key", "zz", buf, sizeof buf));
    EXPECT_STREQ(buf, "zz");
    EXPECT_FALSE(GetRegKeyString((d.Path() + "/none.ini").c_str(), "S", "Key", "qq", buf, sizeof buf));
    EXPECT_STREQ(buf, "qq");
    int v = 0;
    // "42x" yields 42 and TRUE, from the leading digits. A missing key yields the default 7 and
    // FALSE.
    EXPECT_TRUE(GetRegKeyInt(p.c_str(), "S", "Num", 7, &v));
    EXPECT_EQ(v, 42);
    EXPECT_FALSE(GetRegKeyInt(p.c_str(), "S", "None", 7, &v));
    EXPECT_EQ(v, 7);

    // The "2" variants take an already open FILE*.
    FILE* f = std::fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);  // read from the start whatever the position
    char big[32];
    EXPECT_TRUE(GetRegKeyString2(f, "S", "Key", nullptr, big, sizeof big));
    EXPECT_STREQ(big, "abcdef");
    // The lower-case section and key still match.
    EXPECT_TRUE(GetRegKeyInt2(f, "s", "num", 0, &v));
    EXPECT_EQ(v, 42);
    // A null section, or a null FILE*, gives FALSE.
    EXPECT_FALSE(GetRegKeyString2(f, nullptr, "Key", nullptr, big, sizeof big));
    EXPECT_FALSE(GetRegKeyInt2(nullptr, "S", "Num", 0, &v));
    std::fclose(f);
}

TEST(IniRead, StringTableSkipsMissingEntries) {
    TempDir d;
    // EntryNum says 3 but Entry1 is absent. Found entries are packed from slot 0, so count drops
    // to 2, and the unused s2 gets the default "-".
    const std::string p = d.File("t.ini", "[List]\nEntryNum = 3\nEntry0 = zero\nEntry2 = two\n[NoNum]\nEntry0 = x\n");
    char s0[16], s1[16], s2[16];
    char* table[] = {s0, s1, s2};
    int count = 3;
    ASSERT_TRUE(GetRegKeyStringTable(p.c_str(), "List", "-", table, &count, sizeof s0));
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(s0, "zero");
    EXPECT_STREQ(s1, "two");
    EXPECT_STREQ(s2, "-");
    count = 3;
    // [NoNum] has Entry0 but no EntryNum, and the call fails.
    EXPECT_FALSE(GetRegKeyStringTable(p.c_str(), "NoNum", nullptr, table, &count, sizeof s0));
    count = 1;  // the caller's count limits the entries read
    ASSERT_TRUE(GetRegKeyStringTable(p.c_str(), "List", nullptr, table, &count, sizeof s0));
    EXPECT_EQ(count, 1);
}

TEST(IniWrite, AppendInsertReplaceDeleteTruncate) {
    TempDir d;
    // Each row starts a fresh w.ini with "before", sets or deletes a key in [S], and compares the
    // whole file with "after". A new section is appended after a blank CR LF line. A missing key
    // goes right after the header. A replaced line is rewritten as "key = value" with the caller's
    // key spelling. A file lacking a final newline gets CR LF first. A shorter result shrinks the
    // file.
    struct Case {
        const char* name;
        const char* before;
        const char* key;
        const char* value;  // null deletes
        BOOL32 ok;
        const char* after;
    } cases[] = {
        {"new section at the end", "[A]\r\nx = 1\r\n", "k", "v", TRUE, "[A]\r\nx = 1\r\n\r\n[S]\r\nk = v\r\n"},
        {"after the header when the key is missing", "[S]\r\nx = 1\r\n[B]\r\ny = 2\r\n", "k", "v", TRUE,
         "[S]\r\nk = v\r\nx = 1\r\n[B]\r\ny = 2\r\n"},
        {"replace in place", "[S]\r\nk=old value\r\nz = 3\r\n", "K", "new", TRUE, "[S]\r\nK = new\r\nz = 3\r\n"},
        {"delete", "[S]\r\nk = 1\r\nz = 3\r\n", "k", nullptr, TRUE, "[S]\r\nz = 3\r\n"},
        {"delete a missing key", "[S]\r\nz = 3\r\n", "k", nullptr, FALSE, "[S]\r\nz = 3\r\n"},
        {"delete in a missing section", "[A]\r\n", "k", nullptr, FALSE, "[A]\r\n"},
        {"append at the end of the last section", "[S]\r\nz = 3", "k", "v", TRUE, "[S]\r\nz = 3\r\nk = v\r\n"},
        {"shorter result is truncated", "[S]\r\nk = a long long value\r\n", "k", "s", TRUE, "[S]\r\nk = s\r\n"},
    };
    for (const auto& c : cases) {
        // The same name is overwritten each pass, so no row sees another row's edits.
        const std::string p = d.File("w.ini", c.before);
        EXPECT_EQ(SetRegKeyString(p.c_str(), "S", c.key, c.value), c.ok) << c.name;
        EXPECT_EQ(ReadFile(p), c.after) << c.name;
    }
    const std::string p = d.File("n.ini", "[S]\r\n");
    // The value is written in decimal with its sign and reads back as "-12".
    EXPECT_TRUE(SetRegKeyInt(p.c_str(), "S", "n", -12));
    EXPECT_EQ(Get(p, "S", "n"), "-12");
    EXPECT_TRUE(DeleteRegKey(p.c_str(), "S", "n"));
    EXPECT_EQ(ReadFile(p), "[S]\r\n");
    // A missing file, or a null section, makes a write fail.
    EXPECT_FALSE(SetRegKeyString((d.Path() + "/none.ini").c_str(), "S", "k", "v"));
    EXPECT_FALSE(SetRegKeyString(p.c_str(), nullptr, "k", "v"));
}

TEST(IniHelpers, TrimCaseAndDates) {
    char s[] = " \t mixed Case 1 \t";
    // Trim strips blanks and tabs at both ends in place and keeps the inner spaces. Trim(nullptr)
    // must simply return.
    Trim(s);
    EXPECT_STREQ(s, "mixed Case 1");
    StrUpper(s);
    EXPECT_STREQ(s, "MIXED CASE 1");
    StrLower(s);
    EXPECT_STREQ(s, "mixed case 1");
    Trim(nullptr);

    // These rows cover the leap rules (2000 and 2024 have 29 February; 1900 and 2023 do not) and
    // April's 30 days. Months run 1-12, days start at 1, hours run 0-23, and minutes and seconds
    // run 0-59.
    struct Case {
        int y, mo, d, h, mi, s;
        BOOL32 ok;
    } cases[] = {
        {2000, 2, 29, 0, 0, 0, TRUE},   {1900, 2, 29, 0, 0, 0, FALSE}, {2024, 2, 29, 23, 59, 59, TRUE},
        {2023, 2, 29, 0, 0, 0, FALSE},  {2023, 4, 31, 0, 0, 0, FALSE}, {2023, 12, 31, 0, 0, 0, TRUE},
        {2023, 13, 1, 0, 0, 0, FALSE},  {2023, 0, 1, 0, 0, 0, FALSE},  {2023, 1, 0, 0, 0, 0, FALSE},
        {2023, 1, 1, 24, 0, 0, FALSE},  {2023, 1, 1, 0, 60, 0, FALSE}, {2023, 1, 1, 0, 0, 60, FALSE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsValidTime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.ok) << c.y << "-" << c.mo << "-" << c.d;
    // rfind at position 0 tests only that the string begins with this prefix.
    EXPECT_EQ(std::string(GetVxvsysVersion()).rfind("vxvsys 4.0 Compiled at ", 0), 0u);
}

TEST(NetDebugCfg, SectionsChecksAndRanges) {
    TempDir d;
    // Each row gives the two files and the expected settings. The defaults are raw 0, TosType 2,
    // every TOS byte 184, ratios 300 and 200, and address 0.0.0.0. The last row shows that
    // [SocketMode] and [TosInfo] come only from the working-directory file, and the other sections
    // only from the program-folder file. Traced values: UseRawSocket=5 gives 1; TosVidValue=296
    // keeps its low byte, 40; TosType 3 ignores the byte values; FrameRelyMode 5 is rejected;
    // ForceH263Plus=9 becomes 1; Less1M and More1M are taken only from 1 to 9999; IfAddress "x"
    // leaves 0.
    struct Case {
        const char* name;
        const char* cwdIni;
        const char* exeIni;
        int raw, tosType, aud, vid, data, rely, h263, rtcp, less, more;
        const char* ifAddr;
    } cases[] = {
        {"defaults without files", nullptr, nullptr, 0, 2, 184, 184, 184, 0, 0, 0, 300, 200, "0.0.0.0"},
        {"TosType 3 keeps every TOS byte", "[TosInfo]\nTosType=3\nTosAudValue=1\nTosVidValue=2\nTosDataValue=3\n",
         nullptr, 0, 3, 184, 184, 184, 0, 0, 0, 300, 200, "0.0.0.0"},
        {"TosType 1 takes the present bytes", "[SocketMode]\nUseRawSocket=5\n[TosInfo]\nTosType=1\nTosVidValue=296\n",
         nullptr, 1, 1, 184, 40, 184, 0, 0, 0, 300, 200, "0.0.0.0"},
        {"FrameRelyMode 5 ignored", nullptr, "[RTPPROCESS]\nFrameRelyMode=5\n", 0, 2, 184, 184, 184, 0, 0, 0, 300, 200,
         "0.0.0.0"},
        {"FrameRelyMode 2 taken, the rest too", nullptr,
         "[RTPPROCESS]\nFrameRelyMode=2\nForceH263Plus=9\n[RTCP]\nTaskStart=1\n[SENDRATIO]\nLess1M=1\nMore1M=9999\n"
         "[AdditionMulticastInfo]\nIfAddress = 10.1.2.3\n",
         0, 2, 184, 184, 184, 2, 1, 1, 1, 9999, "10.1.2.3"},
        {"ratios out of range", nullptr, "[SENDRATIO]\nLess1M=0\nMore1M=10000\n", 0, 2, 184, 184, 184, 0, 0, 0, 300,
         200, "0.0.0.0"},
        {"Less1M 10000 and a bad address", nullptr, "[SENDRATIO]\nLess1M=10000\n[AdditionMulticastInfo]\nIfAddress=x\n",
         0, 2, 184, 184, 184, 0, 0, 0, 300, 200, "0.0.0.0"},
        {"each section from its own file", "[RTPPROCESS]\nFrameRelyMode=1\n",
         "[SocketMode]\nUseRawSocket=1\n[TosInfo]\nTosType=1\nTosAudValue=9\n", 0, 2, 184, 184, 184, 0, 0, 0, 300, 200,
         "0.0.0.0"},
    };
    for (const auto& c : cases) {
        // A null row uses a path in the directory that is never created, so the reader sees a
        // missing file.
        const std::string cwd = c.cwdIni ? d.File("cwd.ini", c.cwdIni) : d.Path() + "/absent1.ini";
        const std::string exe = c.exeIni ? d.File("exe.ini", c.exeIni) : d.Path() + "/absent2.ini";
        // A new settings object per row keeps values from carrying over between rows.
        TMedianetSettings s;
        NetReadDebugCfg(s, cwd, exe);
        char ifa[32];
        // The field is copied into a plain u32 so inet_ntop can read it as network-order bytes.
        const u32 a = s.dwIfAddress;
        inet_ntop(AF_INET, &a, ifa, sizeof ifa);
        EXPECT_EQ(s.bUseRawSend, c.raw) << c.name;
        EXPECT_EQ(s.byTosType, c.tosType) << c.name;
        EXPECT_EQ(s.byAudTos, c.aud) << c.name;
        EXPECT_EQ(s.byVidTos, c.vid) << c.name;
        EXPECT_EQ(s.byDataTos, c.data) << c.name;
        EXPECT_EQ(s.g_nFrameRelyMode, c.rely) << c.name;
        EXPECT_EQ(s.g_bForceH263Plus, c.h263) << c.name;
        EXPECT_EQ(s.bRtcpTaskStart, c.rtcp) << c.name;
        EXPECT_EQ(s.nLess1M, c.less) << c.name;
        EXPECT_EQ(s.nMore1M, c.more) << c.name;
        EXPECT_STREQ(ifa, c.ifAddr) << c.name;
        // Both files are removed so a later row that passes null does not find this row's file.
        std::remove(cwd.c_str());
        std::remove(exe.c_str());
    }
}

TEST(NetSettings, TosFunctionsAndSwitches) {
    TMedianetSettings& s = MedianetSettings();
    // The calls run on the process-wide settings. Tracing them: TOS 0 for kind 0 leaves raw
    // sending off, and 46 for kind 3 turns it on. Afterwards kind 0 reads -1 while the kinds
    // differ, kind 3 reads 46 and kind 1 reads 0. Setting kind 0 to 46 makes them all agree again.
    // Kind 4 is refused.
    EXPECT_EQ(vxvSetMediaTOS(0, 0), 0);
    EXPECT_EQ(s.bUseRawSend, 0);
    EXPECT_EQ(vxvGetMediaTOS(0), 0);
    EXPECT_EQ(vxvSetMediaTOS(46, 3), 46);
    EXPECT_EQ(s.bUseRawSend, 1);
    EXPECT_EQ(vxvGetMediaTOS(0), -1);
    EXPECT_EQ(vxvGetMediaTOS(3), 46);
    EXPECT_EQ(vxvGetMediaTOS(1), 0);
    EXPECT_EQ(vxvSetMediaTOS(46, 0), 46);
    EXPECT_EQ(vxvGetMediaTOS(0), 46);
    EXPECT_EQ(vxvSetMediaTOS(1, 4), -1);
    EXPECT_EQ(vxvGetMediaTOS(4), -1);
    // This restores 184 because later tests share these settings.
    EXPECT_EQ(vxvSetMediaTOS(184, 0), 184);

    // Mark rely modes 0 to 2 are accepted, and 3 returns -1. SetForceH263Plus reduces any nonzero
    // value to 1.
    EXPECT_EQ(SetMarkRelyMode(3), -1);
    EXPECT_EQ(SetMarkRelyMode(2), 2);
    EXPECT_EQ(s.g_nFrameRelyMode, 2);
    EXPECT_EQ(SetMarkRelyMode(0), 0);
    EXPECT_EQ(SetForceH263Plus(7), 1);
    EXPECT_EQ(SetForceH263Plus(0), 0);
}
