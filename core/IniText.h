#pragma once
// An ini text in memory: "[section]" headers followed by "key=value" lines.
//
// The text is kept line by line exactly as it was read, so that changing one value rewrites
// only that line and leaves comments, blank lines, order, spacing and line ends alone.
// Lookups follow the rules of the classic private-profile functions: section and key names
// are matched without regard to ASCII case, blanks around names and values are ignored, and
// a value enclosed in a pair of matching quotes ('...' or "...") is read without them.
//
// Encodings: UTF-16LE or UTF-16BE with their byte-order mark, UTF-8 with or without its
// mark, and Windows-1252. A text without a mark is UTF-8 when it is valid UTF-8; otherwise it
// is an old 8-bit file and read as Windows-1252 (which covers Latin-1's letters). The
// encoding found is kept when the text is rendered again, so untouched lines stay byte for
// byte; a new IniText renders as UTF-16LE with the mark FF FE. A Windows-1252 text that can
// no longer be written in that encoding (a character it lacks was stored, or its bytes would
// read as UTF-8 next time) renders as UTF-8 instead, so that no value changes.
//
// Any byte sequence parses: invalid UTF-8 after a UTF-8 mark and unpaired UTF-16 surrogates
// are carried through unchanged into the rendered text (values handed out are made valid
// UTF-8, with U+FFFD in their place). The one loss is a lone trailing byte of a UTF-16 text,
// which is dropped.
//
// Not thread-safe; the owner serialises access.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class IniText {
public:
    enum class Encoding {
        utf16le,     ///< UTF-16 little-endian, mark FF FE
        utf16be,     ///< UTF-16 big-endian, mark FE FF
        utf8Bom,     ///< UTF-8 with the mark EF BB BF
        utf8,        ///< UTF-8 without a mark
        windows1252, ///< no mark and not valid UTF-8: an 8-bit file, one byte a character
    };

    /// One key=value entry of a section: names and values trimmed, as stored (quotes kept).
    using Entry = std::pair<std::string, std::string>;

    /// An empty text in the given encoding.
    explicit IniText(Encoding encoding = Encoding::utf16le);

    /// Parses the bytes of an ini file (byte-order mark included). Never fails.
    static IniText parse(std::string_view bytes);

    /// The bytes of the file: byte-order mark, then the lines in the text's encoding (for
    /// windows1252 see the top of this file).
    std::string render() const;

    /// The encoding found by parse (or given or set).
    Encoding encoding() const { return encoding_; }
    void setEncoding(Encoding encoding) { encoding_ = encoding; }

    /// The value of key in section (first match in file order), trimmed and without enclosing
    /// quotes, as valid UTF-8; nothing when the section or the key is missing.
    std::optional<std::string> getValue(std::string_view section, std::string_view key) const;

    /// Sets key=value in section: rewrites the value of the first matching key in place, or adds
    /// a line at the end of the section's entries, or adds the section at the end of the text.
    /// False (and nothing changed) for names or values that cannot be stored on one line: an
    /// empty key, a key holding '=' or starting with '[' or ';', or any CR, LF or NUL.
    /// Invalid UTF-8 in the arguments is stored as U+FFFD.
    bool setValue(std::string_view section, std::string_view key, std::string_view value);

    /// Removes every line of key in section; true when one was there.
    bool removeKey(std::string_view section, std::string_view key);

    /// Removes every section of that name with all its lines; true when one was there.
    bool removeSection(std::string_view section);

    /// Whether a section of that name is present.
    bool hasSection(std::string_view section) const;

    /// Names of the sections in file order, each name once (the first spelling met).
    std::vector<std::string> sectionNames() const;

    /// The key=value entries of a section in file order (all sections of that name), as valid UTF-8.
    std::vector<Entry> sectionEntries(std::string_view section) const;

    /// Replaces all entries of a section by the key=value lines of text (lines ended by CR LF,
    /// LF, CR or NUL). Blank lines, comment lines and lines starting with '[' are skipped; the
    /// section is created when missing. False when the section name cannot be stored.
    bool replaceSection(std::string_view section, std::string_view lines);

    /// Number of lines held (for tests and diagnostics).
    size_t lineCount() const { return lines_.size(); }

private:
    enum class Eol : uint8_t { none, lf, crlf, cr };

    struct Line {
        std::string text; // without its line end; internal form (see IniText.cpp)
        Eol eol = Eol::none;
    };

    enum class Kind { blank, comment, header, entry, other };

    struct Parsed {
        Kind kind = Kind::other;
        std::string_view name;  // header: section name; entry: key (trimmed)
        std::string_view value; // entry: value (trimmed)
        size_t valueOffset = 0; // entry: offset of the value's first character in the line
    };

    static Parsed classify(const std::string& text);
    // Appends the mark and the lines in encoding; false when a line has a character that
    // Windows-1252 lacks (out then holds a part).
    bool renderLines(std::string& out, Encoding encoding) const;
    Eol defaultEol() const;
    void ensureEolBefore(size_t index);
    void insertLine(size_t index, std::string text);
    // Index just past the last entry line of the first section named section, or of its
    // header when it has no entries; npos when the section is missing.
    size_t findInsertPoint(std::string_view section) const;

    std::vector<Line> lines_;
    Encoding encoding_;
    Eol firstEol_ = Eol::none; // the line end the text uses, for lines we add
};
