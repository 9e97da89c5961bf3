/*
 * Converts text with bold, italic and underline traits to and from RTF. CAttributedString keeps
 * the plain text plus a list of runs, each a length and a trait set, and append merges a new piece
 * into the last run when the traits match. toRTF walks the runs, writing control words only where
 * the traits change and escaping each character. fromRTF hands the bytes to RtfReader, a
 * single-pass parser that keeps a stack of group states, gathers characters of equal traits into a
 * buffer and flushes them into the result as runs. It fails on input that does not start as RTF or
 * that nests groups deeper than kMaxRTFDepth.
 */
#include "Application/Source/AttributedString.h"

#include <QSet>

#include <algorithm>
#include <charconv>

CAttributedString::CAttributedString(const QString& text, int traits) { append(text, traits); }

void CAttributedString::append(const QString& text, int traits)
{
    // Empty text returns here, so append never adds a run of length zero.
    if (text.isEmpty())
        return;
    text_ += text;
    // Equal traits extend the last run: appending "ab" as Bold and then "c" as Bold leaves one
    // Bold run of length 3.
    if (!runs_.isEmpty() && runs_.last().traits == traits)
        runs_.last().length += text.size();
    else
        runs_.append(Run{text.size(), traits});
}

int CAttributedString::traitsAt(qsizetype index) const
{
    // Walks the runs, taking each run's length off the index; with runs {2, Bold} and {3, none},
    // index 3 passes the first run, becomes 1 and returns no traits. A negative index or one past
    // the end returns 0.
    for (const Run& run : runs_) {
        if (index < 0)
            break;
        if (index < run.length)
            return run.traits;
        index -= run.length;
    }
    return 0;
}

// ---- Writing ----

namespace {

void appendTraitChange(QByteArray& out, int from, int to)
{
    // Only traits that differ are written: going from Bold to Italic writes "\b0\i ".
    if (from == to)
        return;
    const auto change = [&](int trait, const char* on, const char* off) {
        if ((from & trait) != (to & trait))
            out += (to & trait) ? on : off;
    };
    change(CAttributedString::Bold, "\\b", "\\b0");
    change(CAttributedString::Italic, "\\i", "\\i0");
    change(CAttributedString::Underline, "\\ul", "\\ulnone");
    // The space ends the last control word, so a letter that follows is not read as part of it.
    out += ' ';
}

void appendEscaped(QByteArray& out, QChar c)
{
    const char16_t u = c.unicode();
    if (u == '\\' || u == '{' || u == '}') {
        out += '\\';
        out += char(u);
    } else if (u == '\n') {
        out += "\\par\n";
    } else if (u == '\t') {
        out += "\\tab ";
    } else if (u < 0x20 || u == 0x7f) {
        static const char hex[] = "0123456789abcdef";
        out += "\\'";
        out += hex[u >> 4];
        out += hex[u & 0xf];
    } else if (u < 0x80) {
        out += char(u);
    } else {
        // RTF writes a UTF-16 unit as a signed 16-bit number, followed by one fallback character.
        out += "\\u" + QByteArray::number(int(int16_t(u))) + '?';
    }
}

} // namespace

QByteArray CAttributedString::toRTF() const
{
    QByteArray out = "{\\rtf1\\ansi\\ansicpg1252\\uc1 ";
    int traits = 0;
    qsizetype pos = 0;
    for (const Run& run : runs_) {
        appendTraitChange(out, traits, run.traits);
        traits = run.traits;
        // The runs cover text_ end to end, so pos steps through the text exactly once.
        for (qsizetype i = pos; i < pos + run.length; ++i)
            appendEscaped(out, text_[i]);
        pos += run.length;
    }
    out += '}';
    return out;
}

// ---- Reading ----

namespace {

// Code page 1252 differs from Latin-1 only in 0x80 to 0x9f.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QChar fromCp1252(unsigned char byte)
{
    // Bytes 0x80 to 0x9f are looked up in the table at byte minus 0x80; every other byte maps to
    // the code point of the same value.
    if (byte >= 0x80 && byte < 0xa0)
        return QChar(kCp1252High[byte - 0x80]);
    return QChar(char16_t(byte));
}

// The fallback characters written after each \uN never exceed this many.
constexpr int kMaxFallbackCount = 16;

// Groups whose content is never text of the document.
const QSet<QByteArray>& skippedDestinations()
{
    static const QSet<QByteArray> names = {"fonttbl",
                                           "colortbl",
                                           "expandedcolortbl",
                                           "stylesheet",
                                           "info",
                                           "pict",
                                           "object",
                                           "themedata",
                                           "colorschememapping",
                                           "latentstyles",
                                           "datastore",
                                           "xmlnstbl",
                                           "listtable",
                                           "listoverridetable",
                                           "rsidtbl",
                                           "generator",
                                           "header",
                                           "headerl",
                                           "headerr",
                                           "headerf",
                                           "footer",
                                           "footerl",
                                           "footerr",
                                           "footerf",
                                           "footnote",
                                           "fldinst",
                                           "filetbl",
                                           "revtbl",
                                           "nonshppict",
                                           "shpinst",
                                           "userprops",
                                           "docvar",
                                           "mmathPr",
                                           "pgdsctbl"};
    return names;
}

struct SpecialChar {
    const char* word;
    char16_t ch;
};
constexpr SpecialChar kSpecialChars[] = {
    {"par", u'\n'},      {"line", u'\n'},     {"tab", u'\t'},     {"emdash", 0x2014},    {"endash", 0x2013},
    {"bullet", 0x2022},  {"lquote", 0x2018},  {"rquote", 0x2019}, {"ldblquote", 0x201C}, {"rdblquote", 0x201D},
    {"emspace", 0x2003}, {"enspace", 0x2002}, {"qmspace", 0x2005}};

class RtfReader {
public:
    explicit RtfReader(const QByteArray& data) : data_(data) {}

    // Stops at the brace that closes the outermost group, so anything after it is ignored. On
    // error returns nullopt and passes the first message out; otherwise the buffered text is
    // flushed first.
    std::optional<CAttributedString> read(QString* error)
    {
        if (!startsAsRtf()) {
            fail("The text is not RTF.");
        } else {
            while (pos_ < data_.size() && error_.isEmpty() && !finished_)
                step();
        }
        if (!error_.isEmpty()) {
            if (error)
                *error = error_;
            return std::nullopt;
        }
        flush();
        return result_;
    }

private:
    struct Group {
        int traits = 0;
        int fallbackCount = 1;
        bool skipped = false;
    };

    bool startsAsRtf()
    {
        // Whitespace before "{\rtf" is allowed.
        while (pos_ < data_.size() && (data_[pos_] == ' ' || data_[pos_] == '\r' || data_[pos_] == '\n'))
            ++pos_;
        return data_.mid(pos_, 5) == "{\\rtf";
    }

    void fail(const QString& message)
    {
        // The first failure is kept; later ones do not replace it.
        if (error_.isEmpty())
            error_ = message;
    }

    void step()
    {
        // Raw CR and LF are not text; line breaks come only from \par, \line or an escaped
        // newline.
        const char c = data_[pos_++];
        if (c == '{')
            openGroup();
        else if (c == '}')
            closeGroup();
        else if (c == '\\')
            control();
        else if (c != '\r' && c != '\n')
            text(fromCp1252(static_cast<unsigned char>(c)));
    }

    void openGroup()
    {
        if (groups_.size() >= CAttributedString::kMaxRTFDepth) {
            fail(QStringLiteral("RTF groups nest deeper than %1.").arg(CAttributedString::kMaxRTFDepth));
            return;
        }
        groups_.append(groups_.isEmpty() ? Group{} : groups_.last());
        // Marks the start of a group so that a \* right after the brace can be recognised.
        groupJustOpened_ = true;
        pendingFallback_ = 0;
    }

    void closeGroup()
    {
        pendingFallback_ = 0;
        if (!groups_.isEmpty())
            groups_.removeLast();
        // A stray '}' with no open group also ends the reading.
        if (groups_.isEmpty())
            finished_ = true;
    }

    // One character of the document (or one fallback character being passed over).
    void text(QChar ch)
    {
        groupJustOpened_ = false;
        // A fallback character is consumed before the skip check, so it counts even inside a
        // skipped group. Text outside any group is dropped.
        if (consumeFallback() || groups_.isEmpty() || groups_.last().skipped)
            return;
        const int traits = groups_.last().traits;
        // The buffer is flushed on a trait change so that each run keeps one trait set.
        if (!pending_.isEmpty() && traits != pendingTraits_)
            flush();
        pendingTraits_ = traits;
        pending_ += ch;
    }

    bool consumeFallback()
    {
        if (pendingFallback_ == 0)
            return false;
        --pendingFallback_;
        return true;
    }

    void flush()
    {
        result_.append(pending_, pendingTraits_);
        pending_.clear();
    }

    void control()
    {
        // A backslash at the very end of the data is ignored.
        if (pos_ >= data_.size())
            return;
        const char c = data_[pos_];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            controlWord();
        else
            controlSymbol();
    }

    void controlSymbol()
    {
        const char c = data_[pos_++];
        switch (c) {
        case '\\':
        case '{':
        case '}':
            text(QChar(char16_t(c)));
            break;
        case '\r':
        case '\n':
            text(QChar(u'\n'));
            break;
        case '~':
            text(QChar(char16_t(0x00A0)));
            break;
        case '_':
            text(QChar(char16_t(0x2011)));
            break;
        case '\'':
            hexCharacter();
            break;
        case '*':
            // Only "{\*" marks the group skipped, which drops a destination this reader does not
            // know; a \* elsewhere does nothing.
            if (groupJustOpened_ && !groups_.isEmpty())
                groups_.last().skipped = true;
            break;
        default:
            // Any other control symbol counts as one fallback character when fallbacks are
            // pending.
            consumeFallback();
            break;
        }
    }

    void hexCharacter()
    {
        const auto digit = [](char h) {
            if (h >= '0' && h <= '9')
                return h - '0';
            if (h >= 'a' && h <= 'f')
                return h - 'a' + 10;
            if (h >= 'A' && h <= 'F')
                return h - 'A' + 10;
            return -1;
        };
        // Without two hex digits the escape is dropped and the characters after the quote are read
        // as ordinary text.
        if (pos_ + 2 > data_.size())
            return;
        const int hi = digit(data_[pos_]);
        const int lo = digit(data_[pos_ + 1]);
        if (hi < 0 || lo < 0)
            return;
        pos_ += 2;
        // \'e9 gives hi 14 and lo 9, so byte 233.
        text(fromCp1252(static_cast<unsigned char>(hi * 16 + lo)));
    }

    void controlWord()
    {
        const qsizetype start = pos_;
        // A word stops after 32 letters; longer runs of letters are read as more than one word.
        while (pos_ < data_.size() && pos_ - start < 32 &&
               ((data_[pos_] >= 'a' && data_[pos_] <= 'z') || (data_[pos_] >= 'A' && data_[pos_] <= 'Z')))
            ++pos_;
        const QByteArray word = data_.mid(start, pos_ - start);
        const std::optional<int> param = parameter();
        // One space after a control word is its delimiter and is not text.
        if (pos_ < data_.size() && data_[pos_] == ' ')
            ++pos_;
        const bool atGroupStart = groupJustOpened_;
        groupJustOpened_ = false;
        apply(word, param, atGroupStart);
    }

    // An optional signed decimal parameter, clamped to 32 bits.
    std::optional<int> parameter()
    {
        const qsizetype start = pos_;
        if (pos_ < data_.size() && data_[pos_] == '-')
            ++pos_;
        const qsizetype digits = pos_;
        while (pos_ < data_.size() && pos_ - digits < 10 && data_[pos_] >= '0' && data_[pos_] <= '9')
            ++pos_;
        if (pos_ == digits) {
            pos_ = start;
            return std::nullopt;
        }
        long long value = 0;
        std::from_chars(data_.constData() + start, data_.constData() + pos_, value);
        return int(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
    }

    void apply(const QByteArray& word, std::optional<int> param, bool atGroupStart)
    {
        if (word == "bin") {
            // \bin skips its parameter's count of raw bytes, so they are never read as text or
            // control words.
            skipBinary(param.value_or(0));
            return;
        }
        // The listed destinations are skipped whether or not they follow \*.
        if (skippedDestinations().contains(word) && !groups_.isEmpty()) {
            groups_.last().skipped = true;
            return;
        }
        if (word == "u" && param) {
            unicode(*param);
            return;
        }
        for (const SpecialChar& special : kSpecialChars) {
            if (word == special.word) {
                text(QChar(special.ch));
                return;
            }
        }
        // Control words not handled above also use up a pending fallback character; unknown words
        // are otherwise ignored.
        if (consumeFallback() || groups_.isEmpty())
            return;
        Group& group = groups_.last();
        // A word without a parameter or with a nonzero one turns its trait on, so \b turns bold on
        // and \b0 turns it off.
        const bool on = !param || *param != 0;
        if (word == "b")
            setTrait(group, CAttributedString::Bold, on);
        else if (word == "i")
            setTrait(group, CAttributedString::Italic, on);
        else if (word == "ul" || word == "uld" || word == "uldb" || word == "ulw" || word == "ulth")
            setTrait(group, CAttributedString::Underline, on);
        else if (word == "ulnone")
            setTrait(group, CAttributedString::Underline, false);
        else if (word == "plain")
            group.traits = 0;
        else if (word == "uc" && param)
            group.fallbackCount = std::clamp(*param, 0, kMaxFallbackCount);
    }

    static void setTrait(Group& group, int trait, bool on)
    {
        group.traits = on ? (group.traits | trait) : (group.traits & ~trait);
    }

    void unicode(int value)
    {
        // Negative values are signed 16-bit units: -3 becomes 65533. A value outside 0 to 0xffff
        // adds no character but still arms the fallback skip.
        if (value < 0)
            value += 65536;
        if (value >= 0 && value <= 0xffff) {
            pendingFallback_ = 0;
            text(QChar(char16_t(value)));
        }
        pendingFallback_ = groups_.isEmpty() ? 0 : groups_.last().fallbackCount;
    }

    // Binary data never holds text; a length beyond the input ends at the input's end.
    void skipBinary(int length)
    {
        // A zero or negative length skips nothing.
        if (length > 0)
            pos_ += std::min<qsizetype>(length, data_.size() - pos_);
    }

    const QByteArray& data_;
    qsizetype pos_ = 0;
    QList<Group> groups_;
    bool groupJustOpened_ = false;
    bool finished_ = false;
    int pendingFallback_ = 0;
    QString pending_;
    int pendingTraits_ = 0;
    CAttributedString result_;
    QString error_;
};

} // namespace

std::optional<CAttributedString> CAttributedString::fromRTF(const QByteArray& rtf, QString* error)
{
    return RtfReader(rtf).read(error);
}
