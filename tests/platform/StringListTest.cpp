/*
 * Exercises a list of text lines: editing, lookup, the object kept beside each line, splitting and
 * joining text, name=value access and files. Where whole contents matter, Items copies the list
 * into a vector, so a single comparison covers count, order and text. The delimiter and the strict
 * flag are state of the list that steers both reading and writing delimited text, so the tests set
 * them before either.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/rtl/StringList.h"
#include "platform/rtl/SysExceptions.h"
#include "support/TempFolder.h"

using namespace orbusta;

namespace {

std::vector<std::string> Items(const TStringList& L) {
    std::vector<std::string> v;
    for (int i = 0; i < L.Count(); ++i) v.push_back(L.Strings(i));
    return v;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(StringList, EditingAndLookup) {
    TStringList l;
    EXPECT_EQ(l.Add("beta"), 0);
    EXPECT_EQ(l.Add("Gamma"), 1);
    l.Insert(0, "alpha");
    // The list has three lines here, so index 3 is one past the last and appends. That is why the
    // refused insert further down uses 5 and not 3.
    l.Insert(3, "delta");
    EXPECT_EQ(Items(l), (Lines{"alpha", "beta", "Gamma", "delta"}));
    // Lookup ignores case until SetCaseSensitive(true) is called.
    EXPECT_EQ(l.IndexOf("GAMMA"), 2);
    l.SetCaseSensitive(true);
    EXPECT_EQ(l.IndexOf("GAMMA"), -1);
    EXPECT_EQ(l.IndexOf("Gamma"), 2);
    l.Delete(1);
    l.SetStrings(0, "first");
    EXPECT_EQ(Items(l), (Lines{"first", "Gamma", "delta"}));
    EXPECT_THROW(l.Strings(3), EListError);
    EXPECT_THROW(l.Strings(-1), EListError);
    EXPECT_THROW(l.Delete(3), EListError);
    EXPECT_THROW(l.Insert(5, "x"), EListError);
    EXPECT_EQ(l.Count(), 3);  // failed calls change nothing
    l.Clear();
    EXPECT_EQ(l.Count(), 0);
}

// Each line's object stays with its line through inserts and deletes; new text clears them.
TEST(StringList, ObjectsFollowTheirLines) {
    TStringList l;
    l.Add("plain");
    l.AddObject("seven", 7);
    l.Insert(0, "first");
    l.AddObject("nine", 9);
    EXPECT_EQ(l.Objects(0), 0);
    EXPECT_EQ(l.Objects(1), 0) << "a line added without an object";
    EXPECT_EQ(l.Objects(2), 7);
    EXPECT_EQ(l.Objects(3), 9);
    // Removing "seven" moves "nine" from index 3 to 2, and its object 9 must move with it.
    l.Delete(2);
    EXPECT_EQ(l.Strings(2), "nine");
    EXPECT_EQ(l.Objects(2), 9);
    EXPECT_THROW(l.Objects(3), EListError);
    l.SetText("a\nb");
    EXPECT_EQ(l.Objects(1), 0);
    l.AddObject("c", 3);
    l.Clear();
    // The new line takes the index an earlier line had, and must not pick up an object left from
    // before Clear.
    l.Add("d");
    EXPECT_EQ(l.Objects(0), 0);
    l.BeginUpdate();
    l.BeginUpdate();
    l.EndUpdate();
    // The calls nest: two begins and one end leave 1. The extra EndUpdate below is ignored at
    // zero, so the count does not go negative.
    EXPECT_EQ(l.UpdateCount(), 1);
    l.EndUpdate();
    l.EndUpdate();
    EXPECT_EQ(l.UpdateCount(), 0);
}

TEST(StringList, TextSplitsAtEveryLineBreakKind) {
    // A carriage return with its line feed is one break. A break ends a line and does not open a
    // new one, so "\n" is one empty line while empty text has none.
    const struct {
        const char* Text;
        Lines Expected;
    } cases[] = {
        {"a\r\nb\nc\rd\n", {"a", "b", "c", "d"}},
        {"a\n\nb", {"a", "", "b"}},
        {"\n", {""}},
        {"", {}},
        {"one", {"one"}},
        {"x\r\n\r\n", {"x", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        TStringList l;
        l.SetText(c.Text);
        EXPECT_EQ(Items(l), c.Expected);
    }
    TStringList l;
    l.Add("a");
    l.Add("");
    // Each line is written with a break after it, the last one too, so the empty second line is
    // not lost.
    EXPECT_EQ(l.Text(), "a\n\n");
}

TEST(StringList, DelimitedTextReading) {
    // Without the strict flag spaces separate items just as the delimiter does; with it they
    // belong to the item. Inside quotes a doubled quote stands for one. A delimiter at the end
    // adds an empty item, and a quoted empty item differs from empty text, which has none.
    const struct {
        const char* Text;
        char Delimiter;
        bool Strict;
        Lines Expected;
    } cases[] = {
        {"a,b,c", ',', false, {"a", "b", "c"}},
        {"a b,c", ',', false, {"a", "b", "c"}},
        {"a b,c", ',', true, {"a b", "c"}},
        {"\"x y\",\"q\"\"t\"", ',', false, {"x y", "q\"t"}},
        {"a,", ',', false, {"a", ""}},
        {"a,,b", ',', false, {"a", "", "b"}},
        {"  a ;b ", ';', false, {"a", "b"}},
        {"a;b c", ';', true, {"a", "b c"}},
        {" a ; b", ';', true, {" a ", " b"}},
        {"\"\"", ',', false, {""}},
        {"", ',', false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        TStringList l;
        l.SetDelimiter(c.Delimiter);
        l.SetStrictDelimiter(c.Strict);
        l.SetDelimitedText(c.Text);
        EXPECT_EQ(Items(l), c.Expected);
    }
}

TEST(StringList, DelimitedTextWritingReadsBack) {
    // Items are quoted only where reading would split or lose them: "b c" needs it without the
    // strict flag and not with it. A lone empty item becomes two quotes, since empty text would
    // read back as no items.
    const struct {
        Lines Items;
        bool Strict;
        const char* Expected;
    } cases[] = {
        {{"a", "b c", "q\"t", ""}, false, "a,\"b c\",\"q\"\"t\","},
        {{"a", "b c"}, true, "a,b c"},
        {{"x,y"}, true, "\"x,y\""},
        {{""}, false, "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        TStringList l;
        l.SetStrictDelimiter(c.Strict);
        for (const std::string& s : c.Items) l.Add(s);
        EXPECT_EQ(l.DelimitedText(), c.Expected);
        TStringList back;
        back.SetStrictDelimiter(c.Strict);
        back.SetDelimitedText(l.DelimitedText());
        EXPECT_EQ(Items(back), c.Items);
    }
}

TEST(StringList, CommaTextIgnoresDelimiterSettings) {
    TStringList l;
    l.SetDelimiter(';');
    l.SetStrictDelimiter(true);
    l.SetCommaText("a b,c;d");
    EXPECT_EQ(Items(l), (Lines{"a", "b", "c;d"}));
    EXPECT_EQ(l.CommaText(), "a,b,c;d");
    // Commas and spaces ruled the two calls before, yet the list's own settings are still in
    // force: items are joined with semicolons, and the one containing a semicolon is quoted.
    EXPECT_EQ(l.DelimitedText(), "a;b;\"c;d\"");
}

TEST(StringList, NamesAndValues) {
    TStringList l;
    l.SetText("Host=cam.local\nplain line\nPort=80\nEmpty=\nurl=a=b\n");
    EXPECT_EQ(l.Names(0), "Host");
    EXPECT_EQ(l.Names(1), "");
    EXPECT_EQ(l.Values("host"), "cam.local");
    EXPECT_EQ(l.Values("URL"), "a=b");
    EXPECT_EQ(l.Values("Empty"), "");
    EXPECT_EQ(l.Values("missing"), "");
    EXPECT_EQ(l.IndexOfName("port"), 2);
    l.SetValues("Port", "8080");
    l.SetValues("User", "admin");
    // Setting an empty value removes the line, while "Port" was replaced in place and "User"
    // appended. The line "Empty=" that came in through the text stays.
    l.SetValues("Host", "");
    EXPECT_EQ(l.Text(), "plain line\nPort=8080\nEmpty=\nurl=a=b\nUser=admin\n");
}

TEST(StringList, FilesRoundTripAndMissingFileRaises) {
    test::TTempFolder folder("orbusta-strings-");
    const std::string& dir = folder.Path();
    TStringList l;
    l.SetText("first\nsecond line\n\nlast");
    l.SaveToFile(dir + "/list.txt");
    std::ifstream in(dir + "/list.txt", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), "first\nsecond line\n\nlast\n");
    TStringList back;
    // This line has to be gone after the load, which shows that loading replaces the contents.
    back.Add("stale");
    back.LoadFromFile(dir + "/list.txt");
    EXPECT_EQ(Items(back), (Lines{"first", "second line", "", "last"}));

    EXPECT_THROW(back.LoadFromFile(dir + "/missing.txt"), EFOpenError);
    EXPECT_EQ(back.Count(), 4);  // a failed load keeps the lines
    EXPECT_THROW(l.SaveToFile(dir + "/no/such/folder.txt"), EFCreateError);
}
