// IniText: parsing, lookups, in-place edits and rendering, with the encodings and bad input.

#include "core/IniText.h"

#include "core/utf16_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// UTF-16BE bytes of an ASCII text, with the mark.
std::string utf16be(std::string_view ascii)
{
    // The array constructor stops at the first NUL, which is harmless here because neither byte of
    // the mark is zero. The zero bytes below are pushed one at a time for that reason.
    std::string out("\xFE\xFF");
    for (char c : ascii) {
        // Big-endian puts the high byte first, and it is zero only for ASCII: 'k' becomes 00 6B. A
        // character above 7F in the argument would give a wrong unit.
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

// Turns an absent key into a visible text, so that one string comparison tells "no such key" from
// a key whose value is empty, and a failure prints readably.
std::string valueOr(const std::optional<std::string>& v, const std::string& def = "<missing>")
{
    return v ? *v : def;
}

} // namespace

TEST(IniText, NewTextRendersAsUtf16leWithMark)
{
    // A default-built text is UTF-16LE with CRLF line ends. Even without lines it renders its
    // two-byte mark.
    IniText text;
    EXPECT_EQ(text.render(), std::string("\xFF\xFE"));
    ASSERT_TRUE(text.setValue("settings", "wav_write.enabled", "-1"));
    EXPECT_EQ(text.render(), utf16le("[settings]\r\nwav_write.enabled=-1\r\n"));
}

TEST(IniText, LookupsIgnoreAsciiCaseBlanksAndEnclosingQuotes)
{
    // Blanks are trimmed before quotes are looked at, and one matching pair of quotes is taken
    // off. Blanks inside the quotes therefore survive, while the lone quote of "half" stays part
    // of the value.
    const IniText text = IniText::parse("; comment\r\n"
                                        "[ Settings ]\r\n"
                                        "  Name  =  a value with  inner blanks \t\r\n"
                                        "quoted=\"  kept  \"\r\n"
                                        "single='x'\r\n"
                                        "half=\"x\r\n"
                                        "empty=\r\n"
                                        "noequals\r\n"
                                        "[other]\r\n"
                                        "name=other\r\n");
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"settings", "name", "a value with  inner blanks"},
        {"SETTINGS", " NAME ", "a value with  inner blanks"},
        {" settings\t", "Name", "a value with  inner blanks"},
        {"settings", "quoted", "  kept  "},
        {"settings", "single", "x"},
        {"settings", "half", "\"x"},
        {"settings", "empty", ""},
        {"settings", "noequals", "<missing>"},
        {"settings", "missing", "<missing>"},
        {"settings", "", "<missing>"},
        {"other", "name", "other"},
        {"nosuch", "name", "<missing>"},
    };
    // The expected strings show two different outcomes: "empty=" is found with an empty value, but
    // "noequals" has no equals sign and so is not an entry.
    for (const Case& c : cases)
        EXPECT_EQ(valueOr(text.getValue(c.section, c.key)), c.expected) << c.section << " / " << c.key;
}

TEST(IniText, CaseFoldingIsAsciiOnly)
{
    const IniText text = IniText::parse("[\xC3\x84pfel]\nk=1\n"); // "Äpfel"
    EXPECT_EQ(valueOr(text.getValue("\xC3\x84PFEL", "K")), "1");
    // The two letters are C3 84 and C3 A4, which differ only in bit 20 hex, just as 'A' and 'a'
    // do. Folding that flipped this bit without checking for A to Z would wrongly match here.
    EXPECT_EQ(valueOr(text.getValue("\xC3\xA4pfel", "k")), "<missing>"); // "äpfel": not ASCII
}

TEST(IniText, SetValueRewritesOnlyItsLineAndKeepsTheRest)
{
    // The last line has no line end on purpose. Adding z to [b] must first finish "x=y" with one,
    // or the two entries would run together.
    const std::string before = "; head comment\n"
                               "[a]\n"
                               "  Key =  old   \n"
                               "other=1\n"
                               "\n"
                               "; about b\n"
                               "[b]\n"
                               "x=y";
    IniText text = IniText::parse(before);
    EXPECT_EQ(text.encoding(), IniText::Encoding::utf8);
    EXPECT_EQ(text.render(), before);

    // Only the value part is replaced: the indent, the key's own spelling and the blanks around
    // the equals sign stay, while the blanks that trailed the old value go.
    ASSERT_TRUE(text.setValue("A", "key", "new"));
    // A new key goes after the section's last entry and before the blank line and comment that
    // lead into [b], so that the comment stays next to the header it describes.
    ASSERT_TRUE(text.setValue("a", "added", "2"));
    ASSERT_TRUE(text.setValue("b", "z", "3"));
    ASSERT_TRUE(text.setValue("c", "k", "v"));
    EXPECT_EQ(text.render(), "; head comment\n"
                             "[a]\n"
                             "  Key =  new\n"
                             "other=1\n"
                             "added=2\n"
                             "\n"
                             "; about b\n"
                             "[b]\n"
                             "x=y\n"
                             "z=3\n"
                             "[c]\n"
                             "k=v\n");
    EXPECT_EQ(valueOr(text.getValue("a", "KEY")), "new");
}

TEST(IniText, DuplicateSectionsAndKeysUseTheFirstMatch)
{
    // [s] and [S] count as one section in two pieces. Lookups run through both in file order, so k
    // gives 1 from the first piece and "only" is found in the second.
    IniText text = IniText::parse("[s]\r\nk=1\r\nk=2\r\n[t]\r\n[S]\r\nk=3\r\nonly=4\r\n");
    EXPECT_EQ(valueOr(text.getValue("s", "k")), "1");
    EXPECT_EQ(valueOr(text.getValue("s", "only")), "4");
    ASSERT_TRUE(text.setValue("s", "only", "5"));
    // An existing key is edited where it stands, even in the later piece, but a new one joins the
    // first piece, after k=2.
    ASSERT_TRUE(text.setValue("s", "new", "6"));
    EXPECT_EQ(text.render(), "[s]\r\nk=1\r\nk=2\r\nnew=6\r\n[t]\r\n[S]\r\nk=3\r\nonly=5\r\n");
    EXPECT_EQ(text.sectionNames(), (std::vector<std::string>{"s", "t"}));
}

// Each refused input would read back as something else: "a=b" would split at its first equals
// sign, "[k" could pass for a header, ";k" would be a comment, and a line break would start
// another line.
TEST(IniText, RefusesNamesAndValuesThatWouldBreakTheLineStructure)
{
    IniText text = IniText::parse("[s]\r\nk=1\r\n");
    const std::string before = text.render();
    struct Case {
        std::string section, key, value;
    } bad[] = {
        {"s", "", "v"},     {"s", "   ", "v"},
        {"s", "a=b", "v"},  {"s", "[k", "v"},
        {"s", ";k", "v"},   {"s", "k", "two\nlines"},
        {"s", "k", "cr\r"}, {"s\n[x]", "k", "v"},
        {"s", "k\r", "v"},  {"s", "k", std::string("nul\0", 4)},
    };
    for (const Case& c : bad)
        EXPECT_FALSE(text.setValue(c.section, c.key, c.value)) << c.key << " = " << c.value;
    // Compared once after the whole table, so a refused call that had changed the text or added a
    // section would show up here.
    EXPECT_EQ(text.render(), before);
}

TEST(IniText, EmptySectionNameIsAnEmptyHeader)
{
    IniText text(IniText::Encoding::utf8);
    // The blank name is trimmed to an empty one, which is a real section with its own header, and
    // the lookup below finds it under "".
    ASSERT_TRUE(text.setValue(" ", "k", "v"));
    EXPECT_EQ(text.render(), "[]\r\nk=v\r\n");
    EXPECT_EQ(valueOr(text.getValue("", "k")), "v");
    // Entries before the first header belong to no section.
    const IniText loose = IniText::parse("k=loose\n[x]\n");
    EXPECT_EQ(valueOr(loose.getValue("", "k")), "<missing>");
}

TEST(IniText, EncodingsAreDetectedAndKeptOnRewrite)
{
    struct Case {
        const char* name;
        std::string bytes;
        IniText::Encoding encoding;
        std::string after; // rendered after setValue("s", "k", "2")
    } cases[] = {
        {"utf16le", utf16le("[s]\r\nk=1\r\n"), IniText::Encoding::utf16le, utf16le("[s]\r\nk=2\r\n")},
        {"utf16be", utf16be("[s]\nk=1"), IniText::Encoding::utf16be, utf16be("[s]\nk=2")},
        {"utf8 bom", "\xEF\xBB\xBF[s]\nk=1\n", IniText::Encoding::utf8Bom, "\xEF\xBB\xBF[s]\nk=2\n"},
        {"utf8", "[s]\nk=1\n", IniText::Encoding::utf8, "[s]\nk=2\n"},
    };
    for (const Case& c : cases) {
        // The order matters: the first render must return the input bytes exactly, before the
        // edit, and the second shows that encoding, mark, line ends and a missing final line end
        // outlast a change.
        IniText text = IniText::parse(c.bytes);
        EXPECT_EQ(text.encoding(), c.encoding) << c.name;
        EXPECT_EQ(valueOr(text.getValue("S", "K")), "1") << c.name;
        EXPECT_EQ(text.render(), c.bytes) << c.name;
        ASSERT_TRUE(text.setValue("s", "k", "2")) << c.name;
        EXPECT_EQ(text.render(), c.after) << c.name;
    }
}

TEST(IniText, NonAsciiValuesTravelAsUtf8ThroughUtf16)
{
    IniText text;
    const std::string name = "/home/j\xC3\xBCrgen/\xF0\x9F\x8E\xB5.wav"; // ü and a note outside the BMP
    ASSERT_TRUE(text.setValue("settings", "wav_write.file.name", name));
    const std::string bytes = text.render();
    // The note is U+1F3B5. Less 10000 hex that is F3B5, whose top ten bits give D83C and low ten
    // bits DFB5, stored low byte first as 3C D8 B5 DF.
    EXPECT_NE(bytes.find(std::string("\x3C\xD8\xB5\xDF", 4)), std::string::npos); // surrogate pair, LE
    EXPECT_EQ(valueOr(IniText::parse(bytes).getValue("settings", "wav_write.file.name")), name);
}

TEST(IniText, BrokenEncodingsSurviveARewriteAndReadAsReplacementCharacters)
{
    // UTF-16LE with an unpaired high surrogate in a comment and an unpaired low one in a value.
    std::string bytes = utf16le("; ");
    // The unit D800 starts with a zero byte in little-endian order, so the length has to be given
    // or the string would come out empty.
    bytes += std::string("\x00\xD8", 2);
    // Passing false leaves out the mark, which belongs only at the start of the text.
    bytes += utf16le("\r\n[s]\r\nv=", false);
    bytes += std::string("\x01\xDC", 2);
    bytes += utf16le("\r\n", false);
    IniText text = IniText::parse(bytes);
    EXPECT_EQ(valueOr(text.getValue("s", "v")), "\xEF\xBF\xBD");
    EXPECT_EQ(text.render(), bytes);
    ASSERT_TRUE(text.setValue("s", "w", "1"));
    // The broken unit in the comment cannot be rebuilt from its decoded form, so untouched lines
    // have to keep their original units. Comparing the old length as a prefix checks that the new
    // entry was only appended.
    EXPECT_EQ(text.render().substr(0, bytes.size()), bytes);

    // UTF-8 after its mark with stray bytes: kept in the file, replaced in what is handed out.
    const std::string raw = "\xEF\xBB\xBF[s]\nv=a\xFF\xC3(b\n; \x80\x81\n";
    IniText utf8 = IniText::parse(raw);
    EXPECT_EQ(utf8.encoding(), IniText::Encoding::utf8Bom);
    // FF can never occur in UTF-8 and gives one replacement. C3 announces a second byte, but "("
    // is not one, so C3 alone is replaced and the bracket is kept.
    EXPECT_EQ(valueOr(utf8.getValue("s", "v")), "a\xEF\xBF\xBD\xEF\xBF\xBD(b");
    EXPECT_EQ(utf8.render(), raw);

    // A name with a stray byte is stored as U+FFFD and found again by either spelling.
    ASSERT_TRUE(utf8.setValue("\xEF", "k\xFF", "1"));
    EXPECT_EQ(valueOr(utf8.getValue("\xEF", "k\xFF")), "1");
    EXPECT_EQ(valueOr(utf8.getValue("\xEF\xBF\xBD", "k\xEF\xBF\xBD")), "1");
}

TEST(IniText, EightBitFilesReadAsWindows1252AndKeepTheirBytes)
{
    // An old Latin-1 file: "Müller" with the single byte FC, and the bytes Windows-1252 maps
    // elsewhere (80 the euro sign) or leaves undefined (81).
    const std::string bytes = "; M\xFCller's settings\r\n[settings]\r\n"
                              "wav_write.file.name=/home/M\xFCller/\x80\x81.wav\r\nwav_write.enabled=0\r\n";
    // In UTF-8 the byte FC becomes C3 BC and 80 becomes E2 82 AC. The undefined 81 is passed
    // through as U+0081, C2 81, so that it can be turned back into the same byte.
    const std::string name = "/home/M\xC3\xBCller/\xE2\x82\xAC\xC2\x81.wav";
    IniText text = IniText::parse(bytes);
    // There is no mark and FC is not valid UTF-8, which together select the 8-bit reading. The
    // same kind of stray byte after a UTF-8 mark is replaced instead.
    EXPECT_EQ(text.encoding(), IniText::Encoding::windows1252);
    EXPECT_EQ(valueOr(text.getValue("settings", "wav_write.file.name")), name);
    EXPECT_EQ(text.render(), bytes);

    // Storing the value read back, unchanged, and another key leave the 8-bit bytes as they were.
    ASSERT_TRUE(text.setValue("settings", "wav_write.file.name", name));
    ASSERT_TRUE(text.setValue("settings", "wav_write.enabled", "-1"));
    const std::string after = "; M\xFCller's settings\r\n[settings]\r\n"
                              "wav_write.file.name=/home/M\xFCller/\x80\x81.wav\r\nwav_write.enabled=-1\r\n";
    EXPECT_EQ(text.render(), after);
    // A new value in the code page is written in it too.
    ASSERT_TRUE(text.setValue("settings", "wav_write.file.name", "/tmp/Gr\xC3\xBC\xC3\x9F\xE2\x80\x94.wav"));
    // The dash U+2014 is byte 97 in Windows-1252, outside Latin-1, so this also tells the two code
    // pages apart when writing.
    EXPECT_NE(text.render().find("/tmp/Gr\xFC\xDF\x97.wav\r\n"), std::string::npos);
}

TEST(IniText, Windows1252TextThatCannotStayEightBitBecomesUtf8WithTheSameValues)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string key, value; // the edit
        std::string after;
    } cases[] = {
        // A character Windows-1252 lacks (the Polish "ł", U+0142): the whole text goes to UTF-8.
        {"character outside the code page", "[s]\nk=M\xFCller\nn=0\n", "n", "\xC5\x82",
         "[s]\nk=M\xC3\xBCller\nn=\xC5\x82\n"},
        // The only byte that made it 8-bit goes; "\xC3\xBC" alone would read as UTF-8 "ü" next time.
        {"rest would read as UTF-8", "[s]\nk=\xC3\xBC\nn=\xFF\n", "n", "y", "[s]\nk=\xC3\x83\xC2\xBC\nn=y\n"},
    };
    for (const Case& c : cases) {
        IniText text = IniText::parse(c.bytes);
        ASSERT_EQ(text.encoding(), IniText::Encoding::windows1252) << c.name;
        // Taken before the edit, since the edit may change the encoding of the whole text while
        // the value of k, as handed out, has to stay the same.
        const std::string kBefore = valueOr(text.getValue("s", "k"));
        ASSERT_TRUE(text.setValue("s", c.key, c.value)) << c.name;
        EXPECT_EQ(text.render(), c.after) << c.name;
        // Parsing the rendered bytes afresh is the real check: in the second case, leaving C3 BC
        // as it was would render without error, yet k would come back as one character instead of
        // two.
        const IniText again = IniText::parse(text.render());
        EXPECT_EQ(valueOr(again.getValue("s", "k")), kBefore) << c.name;
        EXPECT_EQ(valueOr(again.getValue("s", c.key)), c.value) << c.name;
    }
}

TEST(IniText, OddByteCountInUtf16DropsTheLoneByte)
{
    // Two bytes make a UTF-16 unit, so the trailing Z has no partner. It is neither added to the
    // value nor written back, and the rendered text is one byte shorter than the input.
    const std::string bytes = utf16le("[s]\r\nk=1") + "Z";
    IniText text = IniText::parse(bytes);
    EXPECT_EQ(valueOr(text.getValue("s", "k")), "1");
    EXPECT_EQ(text.render(), utf16le("[s]\r\nk=1"));
}

TEST(IniText, LineEndsOfAllKindsAreKeptAndNewLinesFollowTheFirst)
{
    IniText text = IniText::parse("[s]\ra=1\r\nb=2\nc=3");
    EXPECT_EQ(valueOr(text.getValue("s", "a")), "1");
    EXPECT_EQ(valueOr(text.getValue("s", "b")), "2");
    EXPECT_EQ(valueOr(text.getValue("s", "c")), "3");
    ASSERT_TRUE(text.setValue("s", "d", "4"));
    // The first line end is a lone CR, so CR is used both to finish "c=3" and to end the new line.
    // The existing CRLF and LF are not unified.
    EXPECT_EQ(text.render(), "[s]\ra=1\r\nb=2\nc=3\rd=4\r");
}

TEST(IniText, JunkParsesAndLooksUpWithoutHarm)
{
    std::string junk;
    for (int i = 0; i < 4096; ++i)
        junk.push_back(static_cast<char>((i * 7919 + 13) & 0xFF));
    // The length of 12 covers the embedded NULs and also the literal's closing one, so the junk
    // ends in an unfinished line that the added section has to be kept apart from.
    junk += std::string("\0\0[s]\0k=1\0\n", 12);
    IniText text = IniText::parse(junk);
    EXPECT_EQ(text.render(), junk);
    EXPECT_FALSE(text.getValue("settings", "wav_write.enabled").has_value());
    ASSERT_TRUE(text.setValue("settings", "wav_write.enabled", "0"));
    EXPECT_EQ(valueOr(IniText::parse(text.render()).getValue("settings", "wav_write.enabled")), "0");
}

TEST(IniText, MegabyteLineIsHandled)
{
    const std::string big(1 << 20, 'x');
    const std::string bytes = "[s]\nbig=" + big + "\nk=1\n" + big + "\n";
    IniText text = IniText::parse(bytes);
    EXPECT_EQ(text.getValue("s", "big")->size(), big.size());
    EXPECT_EQ(valueOr(text.getValue("s", "k")), "1");
    ASSERT_TRUE(text.setValue("s", "k", "2"));
    // Replacing "1" with "2" keeps the length, so an equal size shows that neither megabyte line
    // was cut, including the second, which has no equals sign.
    EXPECT_EQ(text.render().size(), bytes.size());
}

TEST(IniText, SectionsCanBeListedReplacedAndRemoved)
{
    IniText text = IniText::parse("[a]\r\nx=1\r\n; note\r\ny = 2\r\n[b]\r\nz=3\r\n");
    EXPECT_EQ(text.sectionEntries("A"), (std::vector<IniText::Entry>{{"x", "1"}, {"y", "2"}}));

    // Only lines that form entries are taken from the new body; the blank line, header, comment
    // and junk are skipped. Outer blanks are trimmed, but "q = 8" keeps its inner ones. The
    // entries go directly below the header, ahead of the old comment, which stays.
    ASSERT_TRUE(text.replaceSection("a", "p=7\r\n\r\n[bad]\r\n;c\r\njunk\r\n q = 8 \nr=9"));
    EXPECT_EQ(text.render(), "[a]\r\np=7\r\nq = 8\r\nr=9\r\n; note\r\n[b]\r\nz=3\r\n");
    // An unknown section is created at the end, and the missing line end after "k=v" is supplied.
    ASSERT_TRUE(text.replaceSection("new", "k=v"));
    EXPECT_EQ(valueOr(text.getValue("new", "k")), "v");

    EXPECT_TRUE(text.removeKey("a", "Q"));
    // The result tells whether something was removed: q went with the call above, which matched it
    // as "Q", so this one finds nothing.
    EXPECT_FALSE(text.removeKey("a", "q"));
    EXPECT_TRUE(text.removeSection("B"));
    EXPECT_FALSE(text.hasSection("b"));
    EXPECT_EQ(text.render(), "[a]\r\np=7\r\nr=9\r\n; note\r\n[new]\r\nk=v\r\n");
}

TEST(IniText, HeaderUsesTheLastClosingBracket)
{
    // The name runs to the last closing bracket, giving "a]b", and what follows it is ignored.
    IniText text = IniText::parse("[a]b] trailing\nk=1\n[unclosed\nm=2\n");
    EXPECT_EQ(valueOr(text.getValue("a]b", "k")), "1");
    EXPECT_EQ(valueOr(text.getValue("a]b", "m")), "2"); // "[unclosed" is no header
    // Since the last bracket ends the name, one inside it needs no escape: the header is written
    // as [x]y] and reads back as "x]y".
    ASSERT_TRUE(text.setValue("x]y", "k", "3"));
    EXPECT_EQ(valueOr(IniText::parse(text.render()).getValue("x]y", "k")), "3");
}
