// The watermark's font: the family name read from TrueType files, and the
// default font found in fontconfig's folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fontname.h"
#include "hooktest.h"
#include "testing/rigenv.h"

using namespace hooktest;

namespace {

// Fills the buffer with a nonzero unit and then clears only the first, so the result is empty when
// the reader writes nothing, and a name written without its terminator shows up as stray extra
// units instead of ending early.
std::u16string Family(const char* path, int* pRet, std::string* pUsed = nullptr) {
    char16_t name[kHookFamilyLen];
    std::fill(std::begin(name), std::end(name), u'\xAAAA');
    name[0] = 0;
    *pRet = ReadFontFamilyName(path, name, pUsed);
    return std::u16string(name);
}

// Decodes well-formed UTF-8 into UTF-16, taking the number of continuation bytes from the lead
// byte and six bits from each. For example, C3 A9 gives 3 << 6 | 0x29 = 0xE9. Code points from
// 0x10000 up become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which gives D800 + 0x3D =
// D83D and DC00 + 0x200 = DE00.
std::u16string FromUtf8(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = c;
        int n = 0;
        if (c >= 0xF0) cp = c & 7, n = 3;
        else if (c >= 0xE0) cp = c & 15, n = 2;
        else if (c >= 0xC0) cp = c & 31, n = 1;
        for (int k = 1; k <= n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 63);
        i += 1 + n;
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Each test gets its own temporary folder. TearDown unsets FONTCONFIG_FILE so that a configuration
// written by OnlyFontFolder cannot reach later tests, then deletes the folder and everything in
// it.
class FontName : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = rig::MakeTempDir("hookfont");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        ::unsetenv("FONTCONFIG_FILE");
        std::filesystem::remove_all(m_dir);
    }
    // A file of the test's folder holding b.
    std::string File(const std::string& name, const std::vector<u8>& b) {
        const std::string p = m_dir + "/" + name;
        WriteFile(p, b);
        return p;
    }
    // fontconfig looks only in folder (made when missing).
    void OnlyFontFolder(const std::string& folder) {
        // fonts.conf lists this single folder and a cache folder inside the test's folder, so the
        // scan sees no system fonts and writes no cache outside the test.
        std::filesystem::create_directories(folder);
        const std::string conf = m_dir + "/fonts.conf";
        std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig><dir>"
                            << folder << "</dir><cachedir>" << m_dir << "/cache</cachedir></fontconfig>\n";
        ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
    }
    std::string m_dir;
};

}  // namespace

TEST_F(FontName, FamilyOfEachKindOfFile) {
    const std::vector<u8> dejavu = ReadFile(kDejaVu);
    ASSERT_FALSE(dejavu.empty());
    const std::u16string chinese = u"\u6587\u6CC9\u9A7F\u6D4B\u8BD5";
    const std::u16string longName(300, u'x');
    // Mac Roman 0x8E is e acute; it was sign-extended into 0xFF8E.
    const std::vector<u8> macCafe = {'C', 'a', 'f', 0x8E};
    struct Case {
        const char* name;
        std::string path;
        int ret;
        std::u16string family;
    } cases[] = {
        {"DejaVu Sans", kDejaVu, 0, FromUtf8(rig::Run(std::string("fc-query -f '%{family[0]}' ") + kDejaVu))},
        {"only Windows UTF-16 records", kDroid, 0, u"Droid Sans Fallback"},
        {"Chinese Windows record",
         File("zh.ttf", WithNames(dejavu, {{3, 1, 0x804, 1, Utf16Be(chinese)}})), 0, chinese},
        {"Mac Roman record", File("mac.ttf", WithNames(dejavu, {{1, 0, 0, 1, macCafe}})), 0, u"Caf\u00E9"},
        {"first record that decodes",
         File("order.ttf", WithNames(dejavu, {{3, 1, 0x409, 4, Utf16Be(u"Full")},
                                              {1, 3, 0, 1, {'K', 'o'}},
                                              {3, 1, 0x409, 1, {0x00}},
                                              {3, 1, 0x409, 1, Utf16Be(u"Second")},
                                              {1, 0, 0, 1, {'T', 'h', 'i', 'r', 'd'}}})),
         0, u"Second"},
        {"longer than 255 units", File("long.ttf", WithNames(dejavu, {{3, 1, 0x409, 1, Utf16Be(longName)}})), 0,
         longName.substr(0, 255)},
        {"no family record: name kept", File("none.ttf", WithNames(dejavu, {{3, 1, 0x409, 4, Utf16Be(u"Full")}})), 0,
         u""},
        {"collection", kZenHei, HOOK_ERR_FONT_KIND, u""},
        {"not a font", File("text.ttf", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'}),
         HOOK_ERR_FONT_KIND, u""},
        {"missing file", m_dir + "/missing.ttf", HOOK_ERR_FONT_OPEN, u""},
    };
    for (const Case& c : cases) {
        int ret = -1;
        std::string used;
        EXPECT_EQ(Family(c.path.c_str(), &ret, &used), c.family) << c.name;
        EXPECT_EQ(ret, c.ret) << c.name;
        // The path used is reported only when a family name was found. Kind and open errors leave
        // it empty.
        EXPECT_EQ(used, c.family.empty() ? "" : c.path) << c.name;
    }
}

// A null path makes the reader look up the default font. With an empty folder, nothing is found
// and the error is HOOK_ERR_NO_FONT.
TEST_F(FontName, DefaultFontsInTheirOrder) {
    const std::string fonts = m_dir + "/fonts";
    OnlyFontFolder(fonts);
    int ret = -1;
    EXPECT_EQ(FindDefaultFontFile(), "");
    EXPECT_EQ(Family(nullptr, &ret), u"");
    EXPECT_EQ(ret, HOOK_ERR_NO_FONT);

    // Only a collection among the default names: no family.
    std::filesystem::copy_file(kZenHei, fonts + "/msyh.ttc");
    // A collection is found under a default name but yields no family, so the lookup fails with
    // HOOK_ERR_FONT_KIND rather than HOOK_ERR_NO_FONT.
    EXPECT_EQ(FindDefaultFontFile(), fonts + "/msyh.ttc");
    EXPECT_EQ(Family(nullptr, &ret), u"");
    EXPECT_EQ(ret, HOOK_ERR_FONT_KIND);

    // Debian's CJK font comes after the Windows names, DejaVu Sans last;
    // names are matched in any case, in folders below the configured one.
    std::filesystem::create_directories(fonts + "/sub");
    std::filesystem::copy_file(kDejaVu, fonts + "/DejaVuSans.ttf");
    std::filesystem::copy_file(kDroid, fonts + "/sub/DroidSansFallbackFull.ttf");
    std::filesystem::remove(fonts + "/msyh.ttc");
    // Found in a subfolder, the Droid file is chosen ahead of DejaVuSans.ttf in the top folder.
    EXPECT_EQ(FindDefaultFontFile(), fonts + "/sub/DroidSansFallbackFull.ttf");
    // The upper-case extension still matches, and this file is chosen over the Droid one. Its
    // Chinese family record, rather than DejaVu's own name, proves that this copy was read.
    WriteFile(fonts + "/sub/SimHei.TTF",
              WithNames(ReadFile(kDejaVu), {{3, 1, 0x804, 1, Utf16Be(u"\u9ED1\u4F53")}}));
    std::string used;
    EXPECT_EQ(Family(nullptr, &ret, &used), u"\u9ED1\u4F53");
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(used, fonts + "/sub/SimHei.TTF");
}
