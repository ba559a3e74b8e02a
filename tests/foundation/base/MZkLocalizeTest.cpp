// Localised messages of every language, their resource numbers and charsets, and the shared
// English error texts.
#include "foundation/base/MZkLocalize.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "foundation/base/MZkStr.h"

namespace orbusta {
namespace {

// The message test walks this list, so a language left out of it goes unchecked there.
const TZkMLanguage kAllLanguages[] = {
    zkmlEnglish,           zkmlFrench, zkmlGerman, zkmlRussian, zkmlSpanish, zkmlPortugueseBr, zkmlChineseSimplified,
    zkmlChineseTraditional};

bool IsChinese(TZkMLanguage l) { return l == zkmlChineseSimplified || l == zkmlChineseTraditional; }

// Counts matches that do not overlap, continuing after the end of each one. The searched text must
// not be empty: the position would then never advance and the loop would not end.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

// The letter after "&" in an English text, or 0 when the text has no accelerator.
char AcceleratorOf(const std::string& english) {
    const size_t p = english.find('&');
    // A "&" in last place has no letter after it and counts as no accelerator; the length check
    // also keeps the index inside the text. "Shar&pness:" gives 'p'.
    return p == std::string::npos || p + 1 >= english.size() ? 0 : english[p + 1];
}

TEST(MZkLocalizeMessages, EveryLanguageHasEveryMessageWithPlaceholdersAndAccelerators) {
    // Message numbers run without gaps from 0 to ZkMMessageCount - 1, so a plain counter reaches
    // every message.
    for (int id = 0; id < ZkMMessageCount; ++id) {
        const auto msg = static_cast<TZkMMessageId>(id);
        const std::string english = ZkMGetMessage(zkmlEnglish, msg);
        // English is the yardstick for the other languages, so an empty English text ends the test
        // at once.
        ASSERT_FALSE(english.empty()) << id;
        const char accel = AcceleratorOf(english);
        for (TZkMLanguage lang : kAllLanguages) {
            // Adds message and language numbers to every failure below, since the assertions
            // themselves are the same for all texts.
            SCOPED_TRACE("message " + std::to_string(id) + " language " + std::to_string(lang));
            const std::string text = ZkMGetMessage(lang, msg);
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(Count(text, "%s"), Count(english, "%s"));
            // Counting every "%" as well catches a stray sign or another placeholder type, which
            // the "%s" count alone would miss.
            EXPECT_EQ(Count(text, "%"), Count(english, "%"));
            // A text must have exactly one mark where English has one, and none where it has none.
            EXPECT_EQ(Count(text, "&"), accel ? 1u : 0u);
            if (!accel) continue;
            if (IsChinese(lang)) {
                // Chinese texts have no Latin letter of their own to mark, so they carry the
                // English one as a capital in brackets: 'p' becomes "(&P)". The cast to unsigned
                // char is needed because toupper is undefined for negative values.
                const std::string mark = std::string("(&") +
                                         static_cast<char>(std::toupper(static_cast<unsigned char>(accel))) + ")";
                EXPECT_NE(text.find(mark), std::string::npos) << text;
            } else {
                // The mark stands before a letter of the text, not at its end or before a blank.
                const size_t p = text.find('&');
                // Has to come before text[p + 1] is read. If the mark is absent, p is npos and p +
                // 1 wraps to 0; the count above has then already recorded the failure, and the
                // first letter is looked at instead.
                ASSERT_LT(p + 1, text.size());
                EXPECT_NE(text[p + 1], ' ');
                EXPECT_NE(text[p + 1], ':');
            }
        }
    }
}

TEST(MZkLocalizeMessages, TranslationsDifferFromEnglishAndLanguageNamesAreFixed) {
    struct Case {
        TZkMLanguage Lang;
        const char* EnglishName;
        const char* NativeName;
    };
    // Native names are compared byte for byte, so this file and the message tables must use the
    // same encoding.
    const Case cases[] = {
        {zkmlEnglish, "English", "English"},
        {zkmlFrench, "French", "Français"},
        {zkmlGerman, "German", "Deutsch"},
        {zkmlRussian, "Russian", "Русский"},
        {zkmlSpanish, "Spanish", "Español"},
        {zkmlPortugueseBr, "Portuguese (Brazilian)", "Português (Brasileiro)"},
        {zkmlChineseSimplified, "Simplified Chinese", "简体中文"},
        {zkmlChineseTraditional, "Traditional Chinese", "繁體中文"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZkMGetMessage(c.Lang, zkmmEnglishLanguageName), c.EnglishName);
        EXPECT_EQ(ZkMGetMessage(c.Lang, zkmmNativeLanguageName), c.NativeName);
        // The checks below compare with English and would fail for English itself.
        if (c.Lang == zkmlEnglish) continue;
        // A table shifted by one row or a column left in English shows up here.
        EXPECT_NE(ZkMGetMessage(c.Lang, zkmm_ld_Password), ZkMGetMessage(zkmlEnglish, zkmm_ld_Password));
        EXPECT_NE(ZkMGetMessage(c.Lang, zkmm_wcd_Caption), ZkMGetMessage(zkmlEnglish, zkmm_wcd_Caption));
    }
    EXPECT_EQ(ZkMGetMessage(zkmlEnglish, zkmmAccessingCamera), "Accessing camera at %s...");
    EXPECT_EQ(ZkMGetMessage(zkmlEnglish, zkmm_wcd_Sharpness), "Shar&pness:");
    // Shows the bracketed accelerator standing before the final colon.
    EXPECT_EQ(ZkMGetMessage(zkmlChineseSimplified, zkmm_ld_Password), "密码(&P):");
}

TEST(MZkLocalizeMessages, MessagesAreReadFromBasePlusOrdinal) {
    struct Case {
        uint32_t Resource;
        TZkMLanguage Lang;
        TZkMMessageId Msg;
    };
    // A resource number is the language's base plus the message's ordinal: 3002 is German 3000
    // plus 2, 2039 is Russian 2000 plus 39, the highest ordinal in use.
    const Case cases[] = {
        {3002, zkmlGerman, zkmmAbort},
        {4002, zkmlFrench, zkmmAbort},
        {1002, zkmlEnglish, zkmmAbort},
        {2039, zkmlRussian, zkmm_ld_Password},
        {8016, zkmlChineseTraditional, zkmm_wcd_Caption},
    };
    for (const Case& c : cases) EXPECT_EQ(ZkMLoadString(c.Resource), ZkMGetMessage(c.Lang, c.Msg)) << c.Resource;
    // The literal texts guard against both lookups agreeing on the same wrong row.
    EXPECT_EQ(ZkMLoadString(3002), "Abbrechen");
    EXPECT_EQ(ZkMLoadString(4002), "Interrompre");

    // Numbers between and past the blocks are missing entries.
    for (uint32_t missing : {0u, 999u, 1040u, 2999u, 8040u, 9000u}) EXPECT_EQ(ZkMLoadString(missing), "") << missing;
    // There are eight languages and 40 messages, both counted from 0, so 8 and 40 are the first
    // values past the end. They must give an empty text instead of reading beyond the table.
    EXPECT_EQ(ZkMGetMessage(static_cast<TZkMLanguage>(8), zkmmAbort), "");
    EXPECT_EQ(ZkMGetMessage(zkmlGerman, static_cast<TZkMMessageId>(40)), "");
}

TEST(MZkLocalizeCharsets, CharsetAndBasesPerLanguage) {
    struct Case {
        TZkMLanguage Lang;
        uint8_t Charset;
        uint32_t CodePage;
        uint32_t Base;
    };
    // The bases do not follow the order of this list, as French has 4000 and German 3000, so they
    // must be taken from the table and not computed.
    const Case cases[] = {
        {zkmlEnglish, 0, 1252, 1000},
        {zkmlFrench, 0, 1252, 4000},
        {zkmlGerman, 0, 1252, 3000},
        {zkmlRussian, 204, 1251, 2000},
        {zkmlSpanish, 0, 1252, 5000},
        {zkmlPortugueseBr, 0, 1252, 6000},
        {zkmlChineseSimplified, 134, 936, 7000},
        {zkmlChineseTraditional, 136, 950, 8000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZkMGetCharset(c.Lang), c.Charset) << int(c.Lang);
        // The table is indexed directly by the language value, so its rows have to stay in the
        // order of the enumeration.
        EXPECT_EQ(ZkMLanguageTable[c.Lang].CodePage, c.CodePage) << int(c.Lang);
        EXPECT_EQ(ZkMLanguageTable[c.Lang].MessageBase, c.Base) << int(c.Lang);
    }
    // A language outside the table gets charset 0, the same as English.
    EXPECT_EQ(ZkMGetCharset(static_cast<TZkMLanguage>(200)), 0);
}

TEST(MZkLocalizeCut, LongTextsAreCutAtWholeCharacters) {
    struct Case {
        std::string Text;
        size_t Max;
        std::string Expected;
    };
    const std::string cyr = "Ж";              // 2 bytes, one character
    const std::string han = "中";             // 3 bytes, one character
    const std::string astral = "\U0001F600";  // 4 bytes, a surrogate pair
    // The limit counts UTF-16 units while the strings hold UTF-8 bytes. With a limit of 2, the
    // Chinese character and 'a' fit and make 4 bytes; 'a' plus the 4-byte character needs 1 + 2 =
    // 3 units, so that character is dropped whole. A text of exactly 199 units stays as it is.
    const Case cases[] = {
        {std::string(250, 'a'), ZkMMaxMessageChars, std::string(199, 'a')},
        {std::string(199, 'a'), ZkMMaxMessageChars, std::string(199, 'a')},
        {"", 5, ""},
        {cyr + cyr + cyr, 2, cyr + cyr},
        {han + "ab", 2, han + "a"},
        {"a" + astral, 2, "a"},  // the pair would need a third unit
        {"a" + astral, 3, "a" + astral},
        {std::string("\xC3", 1), 1, std::string("\xC3", 1)},  // a cut sequence counts as one
    };
    for (const Case& c : cases) EXPECT_EQ(ZkMCutText(c.Text, c.Max), c.Expected) << c.Text;
}

TEST(MZkStrTable, NamesIdsAndTextsOfTheSharedErrors) {
    struct Case {
        // A reference rather than a copy, because the lookup below is checked by address.
        const TZkResString& Res;
        uint16_t Id;
        const char* Text;
    };
    // The last entry keeps its "%d": loading a text does not fill in placeholders.
    const Case cases[] = {
        {mzkmsgErrorUnsupportedBitmapPixelFormat, 65360, "Cannot save bitmap as JPEG with the specified PixelFormat"},
        {mzkmsgErrorWebCamPropertyAccessError, 65366, "Error when accessing a web camera property"},
        {mzkmsgErrorUnknownDataType, 65367, "Unknown data type"},
        {mzkmsgErrorWrongParameters, 65377, "Wrong parameters"},
        {mzkmsgErrorCreatingTimer, 65383, "Timer creation failed"},
        {mzkmsgErrorTZkCamSoundAlreadyAssigned, 65391, "TZkCamSound is already assigned to this TZkCamera"},
        {mzkmsgCamera, 65520, "Camera%d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.Res.Id, c.Id);
        // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(c.Res.Text, c.Text);
        // The lookup has to return the shared object itself, not an equal copy.
        EXPECT_EQ(ZkFindResString(c.Id), &c.Res);
        EXPECT_EQ(ZkLoadResString(c.Id), c.Text);
        // The library's one string table serves the error texts too.
        EXPECT_EQ(ZkMLoadString(c.Id), c.Text);
    }
    // Ids 65368 to 65376 are not used.
    EXPECT_EQ(ZkFindResString(65368), nullptr);
    // For an unused number the finder returns null but the loader an empty text, so only users of
    // the finder have to test for null.
    EXPECT_EQ(ZkLoadResString(65376), "");
}

}  // namespace
}  // namespace orbusta
