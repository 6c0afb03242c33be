// How it works: the file's bytes are turned into one 8-bit string per line (the "internal
// form") and only ASCII characters ('[', ']', '=', ';', blanks, line ends) carry structure,
// so any byte sequence splits into lines without a decoding decision.
//
// Internal form: a UTF-8 text keeps its bytes as they are, valid or not. A UTF-16 text is
// decoded unit by unit into generalized UTF-8, in which an unpaired surrogate is written as
// its own three-byte sequence; encoding back gives the same units, so untouched lines
// survive a rewrite bit for bit. A Windows-1252 text is decoded byte by byte into UTF-8; the
// five bytes that code page leaves undefined stand for the C1 controls of the same number,
// so all 256 bytes decode and encode back to themselves. Values leave through toValidUtf8,
// which replaces anything that is not well-formed UTF-8 (including those surrogate
// sequences) by U+FFFD.

#include "core/IniText.h"

#include <algorithm>

namespace {

constexpr std::string_view kBomUtf16le = "\xFF\xFE";
constexpr std::string_view kBomUtf16be = "\xFE\xFF";
constexpr std::string_view kBomUtf8 = "\xEF\xBB\xBF";
constexpr uint32_t kReplacement = 0xFFFD;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

char foldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsFold(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldAscii(a[i]) != foldAscii(b[i]))
            return false;
    return true;
}

bool hasLineBreakOrNul(std::string_view s)
{
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void appendCodePoint(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one code point at s[i] and advances i. Returns -1 for a byte that does not start a
// well-formed sequence (i then advances by one). allowSurrogates admits the three-byte forms
// of U+D800..U+DFFF that the internal form uses for unpaired surrogates.
int32_t nextCodePoint(std::string_view s, size_t& i, bool allowSurrogates)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED && !allowSurrogates)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        ++i;
        return -1;
    }
    if (i + len > s.size()) {
        ++i;
        return -1;
    }
    const uint8_t b1 = byte(i + 1);
    if (b1 < lo || b1 > hi) {
        ++i;
        return -1;
    }
    uint32_t cp = (len == 2) ? (b0 & 0x1Fu) : (len == 3) ? (b0 & 0x0Fu) : (b0 & 0x07u);
    cp = (cp << 6) | (b1 & 0x3Fu);
    for (int k = 2; k < len; ++k) {
        const uint8_t b = byte(i + k);
        if (b < 0x80 || b > 0xBF) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    i += len;
    return static_cast<int32_t>(cp);
}

// Well-formed UTF-8 of s; each unpaired surrogate of the internal form, and every other byte
// that does not start a well-formed sequence, becomes U+FFFD.
std::string toValidUtf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const size_t start = i;
        const int32_t cp = nextCodePoint(s, i, true);
        if (cp < 0 || (cp >= 0xD800 && cp <= 0xDFFF))
            appendCodePoint(out, kReplacement);
        else
            out.append(s.substr(start, i - start));
    }
    return out;
}

std::string decodeUtf16(std::string_view bytes, bool bigEndian)
{
    std::string out;
    out.reserve(bytes.size());
    const size_t units = bytes.size() / 2; // a lone trailing byte is dropped
    const auto unitAt = [&](size_t k) -> uint32_t {
        const auto b0 = static_cast<uint8_t>(bytes[2 * k]);
        const auto b1 = static_cast<uint8_t>(bytes[2 * k + 1]);
        return bigEndian ? (uint32_t(b0) << 8 | b1) : (uint32_t(b1) << 8 | b0);
    };
    for (size_t k = 0; k < units; ++k) {
        const uint32_t u = unitAt(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const uint32_t u2 = unitAt(k + 1);
            if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
                appendCodePoint(out, 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
                ++k;
                continue;
            }
        }
        appendCodePoint(out, u); // unpaired surrogates included, see the internal form
    }
    return out;
}

void appendUnit(std::string& out, uint32_t unit, bool bigEndian)
{
    const char hi = static_cast<char>(unit >> 8);
    const char lo = static_cast<char>(unit & 0xFF);
    if (bigEndian) {
        out.push_back(hi);
        out.push_back(lo);
    } else {
        out.push_back(lo);
        out.push_back(hi);
    }
}

void encodeUtf16(std::string_view internal, bool bigEndian, std::string& out)
{
    size_t i = 0;
    while (i < internal.size()) {
        int32_t cp = nextCodePoint(internal, i, true);
        if (cp < 0)
            cp = kReplacement;
        if (cp >= 0x10000) {
            const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
            appendUnit(out, 0xD800 + (v >> 10), bigEndian);
            appendUnit(out, 0xDC00 + (v & 0x3FF), bigEndian);
        } else {
            appendUnit(out, static_cast<uint32_t>(cp), bigEndian);
        }
    }
}

// Windows-1252's characters for the bytes 80..9F; the undefined 81, 8D, 8F, 90 and 9D keep
// their own number. The other bytes are the Latin-1 characters of the same number.
constexpr uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool isValidUtf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        if (nextCodePoint(s, i, false) < 0)
            return false;
    }
    return true;
}

std::string decodeWindows1252(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (const char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        appendCodePoint(out, (b >= 0x80 && b <= 0x9F) ? kWindows1252High[b - 0x80] : b);
    }
    return out;
}

// Appends the Windows-1252 bytes of the internal (valid UTF-8) text; false when it holds a
// character that code page does not have.
bool encodeWindows1252(std::string_view internal, std::string& out)
{
    size_t i = 0;
    while (i < internal.size()) {
        const int32_t cp = nextCodePoint(internal, i, false);
        if (cp < 0)
            return false;
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        const auto* const end = std::end(kWindows1252High);
        const auto* const found = std::find(std::begin(kWindows1252High), end, static_cast<uint32_t>(cp));
        if (found == end)
            return false;
        out.push_back(static_cast<char>(0x80 + (found - std::begin(kWindows1252High))));
    }
    return true;
}

std::string_view unquote(std::string_view v)
{
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

bool isAscii(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

// Whether a name found in the text matches a wanted name (trimmed, valid UTF-8). A found name
// that is not valid UTF-8 is compared in the form it is handed out in, so that every name a
// caller can see or store is also found again.
bool nameMatches(std::string_view found, std::string_view wanted)
{
    if (equalsFold(found, wanted))
        return true;
    return !isAscii(found) && equalsFold(toValidUtf8(found), wanted);
}

} // namespace

IniText::IniText(Encoding encoding) : encoding_(encoding) {}

IniText IniText::parse(std::string_view bytes)
{
    IniText result(Encoding::utf8);
    std::string decoded;
    std::string_view text;
    if (bytes.substr(0, 2) == kBomUtf16le) {
        result.encoding_ = Encoding::utf16le;
        decoded = decodeUtf16(bytes.substr(2), false);
        text = decoded;
    } else if (bytes.substr(0, 2) == kBomUtf16be) {
        result.encoding_ = Encoding::utf16be;
        decoded = decodeUtf16(bytes.substr(2), true);
        text = decoded;
    } else if (bytes.substr(0, 3) == kBomUtf8) {
        result.encoding_ = Encoding::utf8Bom;
        text = bytes.substr(3);
    } else if (isValidUtf8(bytes)) {
        text = bytes;
    } else {
        result.encoding_ = Encoding::windows1252;
        decoded = decodeWindows1252(bytes);
        text = decoded;
    }

    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find_first_of("\r\n", pos);
        Line line;
        if (end == std::string_view::npos) {
            line.text.assign(text.substr(pos));
            pos = text.size();
        } else {
            line.text.assign(text.substr(pos, end - pos));
            if (text[end] == '\n') {
                line.eol = Eol::lf;
                pos = end + 1;
            } else if (end + 1 < text.size() && text[end + 1] == '\n') {
                line.eol = Eol::crlf;
                pos = end + 2;
            } else {
                line.eol = Eol::cr;
                pos = end + 1;
            }
            if (result.firstEol_ == Eol::none)
                result.firstEol_ = line.eol;
        }
        result.lines_.push_back(std::move(line));
    }
    return result;
}

std::string IniText::render() const
{
    if (encoding_ == Encoding::windows1252) {
        std::string out;
        // A text that would read as UTF-8 again is only safe as UTF-8 (see the header).
        if (renderLines(out, Encoding::windows1252) && !isValidUtf8(out))
            return out;
    }
    std::string out;
    renderLines(out, encoding_ == Encoding::windows1252 ? Encoding::utf8 : encoding_);
    return out;
}

bool IniText::renderLines(std::string& out, Encoding encoding) const
{
    const bool utf16 = encoding == Encoding::utf16le || encoding == Encoding::utf16be;
    const bool bigEndian = encoding == Encoding::utf16be;
    switch (encoding) {
    case Encoding::utf16le:
        out.append(kBomUtf16le);
        break;
    case Encoding::utf16be:
        out.append(kBomUtf16be);
        break;
    case Encoding::utf8Bom:
        out.append(kBomUtf8);
        break;
    case Encoding::utf8:
    case Encoding::windows1252:
        break;
    }
    for (const Line& line : lines_) {
        std::string_view eol;
        switch (line.eol) {
        case Eol::none:
            break;
        case Eol::lf:
            eol = "\n";
            break;
        case Eol::crlf:
            eol = "\r\n";
            break;
        case Eol::cr:
            eol = "\r";
            break;
        }
        if (utf16) {
            encodeUtf16(line.text, bigEndian, out);
            encodeUtf16(eol, bigEndian, out);
        } else if (encoding == Encoding::windows1252) {
            if (!encodeWindows1252(line.text, out))
                return false;
            out.append(eol);
        } else {
            out.append(line.text);
            out.append(eol);
        }
    }
    return true;
}

IniText::Parsed IniText::classify(const std::string& text)
{
    Parsed p;
    const std::string_view s(text);
    size_t i = 0;
    while (i < s.size() && isBlank(s[i]))
        ++i;
    if (i == s.size()) {
        p.kind = Kind::blank;
        return p;
    }
    if (s[i] == ';') {
        p.kind = Kind::comment;
        return p;
    }
    if (s[i] == '[') {
        const size_t close = s.rfind(']');
        if (close != std::string_view::npos && close > i) {
            p.kind = Kind::header;
            p.name = trim(s.substr(i + 1, close - i - 1));
        }
        return p; // a '[' line without ']' is neither header nor entry
    }
    const size_t eq = s.find('=', i);
    if (eq == std::string_view::npos)
        return p;
    p.kind = Kind::entry;
    p.name = trim(s.substr(i, eq - i));
    size_t vb = eq + 1;
    while (vb < s.size() && isBlank(s[vb]))
        ++vb;
    p.valueOffset = vb;
    p.value = trim(s.substr(vb));
    return p;
}

IniText::Eol IniText::defaultEol() const
{
    return firstEol_ == Eol::none ? Eol::crlf : firstEol_;
}

void IniText::ensureEolBefore(size_t index)
{
    if (index > 0 && index <= lines_.size() && lines_[index - 1].eol == Eol::none)
        lines_[index - 1].eol = defaultEol();
}

void IniText::insertLine(size_t index, std::string text)
{
    ensureEolBefore(index);
    Line line;
    line.text = std::move(text);
    line.eol = defaultEol();
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(index), std::move(line));
}

size_t IniText::findInsertPoint(std::string_view section) const
{
    size_t point = std::string::npos;
    bool inSection = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Parsed p = classify(lines_[i].text);
        if (p.kind == Kind::header) {
            if (inSection)
                break; // only the first section of that name grows
            if (nameMatches(p.name, section)) {
                inSection = true;
                point = i + 1;
            }
        } else if (inSection && p.kind == Kind::entry) {
            point = i + 1;
        }
    }
    return point;
}

std::optional<std::string> IniText::getValue(std::string_view sectionName, std::string_view keyName) const
{
    const std::string section = toValidUtf8(trim(sectionName));
    const std::string key = toValidUtf8(trim(keyName));
    if (key.empty())
        return std::nullopt;
    bool inSection = false;
    for (const Line& line : lines_) {
        const Parsed p = classify(line.text);
        if (p.kind == Kind::header)
            inSection = nameMatches(p.name, section);
        else if (inSection && p.kind == Kind::entry && nameMatches(p.name, key))
            return toValidUtf8(unquote(p.value));
    }
    return std::nullopt;
}

bool IniText::setValue(std::string_view section, std::string_view key, std::string_view value)
{
    const std::string sec = toValidUtf8(trim(section));
    const std::string k = toValidUtf8(trim(key));
    const std::string v = toValidUtf8(value);
    if (k.empty() || k.find('=') != std::string::npos || k.front() == '[' || k.front() == ';')
        return false;
    if (hasLineBreakOrNul(sec) || hasLineBreakOrNul(k) || hasLineBreakOrNul(v))
        return false;

    bool inSection = false;
    for (Line& line : lines_) {
        const Parsed p = classify(line.text);
        if (p.kind == Kind::header) {
            inSection = nameMatches(p.name, sec);
        } else if (inSection && p.kind == Kind::entry && nameMatches(p.name, k)) {
            // Keep the line's own spelling of the key and its spacing up to the value.
            line.text.resize(p.valueOffset);
            line.text.append(v);
            return true;
        }
    }

    const size_t point = findInsertPoint(sec);
    if (point != std::string::npos) {
        insertLine(point, k + "=" + v);
    } else {
        insertLine(lines_.size(), "[" + sec + "]");
        insertLine(lines_.size(), k + "=" + v);
    }
    return true;
}

bool IniText::removeKey(std::string_view sectionName, std::string_view keyName)
{
    const std::string section = toValidUtf8(trim(sectionName));
    const std::string key = toValidUtf8(trim(keyName));
    bool removed = false;
    bool inSection = false;
    for (size_t i = 0; i < lines_.size();) {
        const Parsed p = classify(lines_[i].text);
        if (p.kind == Kind::header)
            inSection = nameMatches(p.name, section);
        if (inSection && p.kind == Kind::entry && !key.empty() && nameMatches(p.name, key)) {
            lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
            removed = true;
        } else {
            ++i;
        }
    }
    return removed;
}

bool IniText::removeSection(std::string_view sectionName)
{
    const std::string section = toValidUtf8(trim(sectionName));
    bool removed = false;
    bool inSection = false;
    std::vector<Line> kept;
    kept.reserve(lines_.size());
    for (Line& line : lines_) {
        const Parsed p = classify(line.text);
        if (p.kind == Kind::header) {
            inSection = nameMatches(p.name, section);
            removed = removed || inSection;
        }
        if (!inSection)
            kept.push_back(std::move(line));
    }
    lines_ = std::move(kept);
    return removed;
}

bool IniText::hasSection(std::string_view sectionName) const
{
    const std::string section = toValidUtf8(trim(sectionName));
    for (const Line& line : lines_) {
        const Parsed p = classify(line.text);
        if (p.kind == Kind::header && nameMatches(p.name, section))
            return true;
    }
    return false;
}

std::vector<std::string> IniText::sectionNames() const
{
    std::vector<std::string> names;
    for (const Line& line : lines_) {
        const Parsed p = classify(line.text);
        if (p.kind != Kind::header)
            continue;
        const std::string name = toValidUtf8(p.name);
        const bool seen =
            std::any_of(names.begin(), names.end(), [&](const std::string& n) { return equalsFold(n, name); });
        if (!seen)
            names.push_back(name);
    }
    return names;
}

std::vector<IniText::Entry> IniText::sectionEntries(std::string_view sectionName) const
{
    const std::string section = toValidUtf8(trim(sectionName));
    std::vector<Entry> entries;
    bool inSection = false;
    for (const Line& line : lines_) {
        const Parsed p = classify(line.text);
        if (p.kind == Kind::header)
            inSection = nameMatches(p.name, section);
        else if (inSection && p.kind == Kind::entry && !p.name.empty())
            entries.emplace_back(toValidUtf8(p.name), toValidUtf8(p.value));
    }
    return entries;
}

bool IniText::replaceSection(std::string_view section, std::string_view lines)
{
    const std::string sec = toValidUtf8(trim(section));
    if (hasLineBreakOrNul(sec))
        return false;

    // Drop the old entries (comments and blank lines stay where they are).
    bool inSection = false;
    for (size_t i = 0; i < lines_.size();) {
        const Parsed p = classify(lines_[i].text);
        if (p.kind == Kind::header)
            inSection = nameMatches(p.name, sec);
        if (inSection && p.kind == Kind::entry)
            lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
    }

    size_t point = findInsertPoint(sec);
    if (point == std::string::npos) {
        insertLine(lines_.size(), "[" + sec + "]");
        point = lines_.size();
    }
    size_t pos = 0;
    while (pos <= lines.size()) {
        size_t end = lines.find_first_of(std::string_view("\r\n\0", 3), pos);
        if (end == std::string_view::npos)
            end = lines.size();
        const std::string text = toValidUtf8(trim(lines.substr(pos, end - pos)));
        pos = end + 1;
        if (text.empty() || text.front() == ';' || text.front() == '[')
            continue;
        const Parsed p = classify(text);
        if (p.kind != Kind::entry || p.name.empty())
            continue;
        insertLine(point++, text);
    }
    return true;
}
