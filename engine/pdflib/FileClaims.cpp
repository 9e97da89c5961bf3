#include "engine/pdflib/FileClaims.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include "engine/pdflib/ReadStop.h"

namespace {

// Objects every file may claim whatever its size (a small file may name a few more objects than it
// holds).
constexpr long long kClaimAllowance = 1024;
// Values are read up to this; anything larger is a claim to cut anyway.
constexpr long long kReadCap = 1000000000000000LL;
constexpr size_t kReadPiece = 64 * 1024;
// A file needs one cut per impossible claim; one with more than this many is refused rather than
// read (each cut costs memory for as long as the file is read).
constexpr size_t kMaxCuts = 1 << 16;

bool IsWhite(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsDelimiter(unsigned char c)
{
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
           c == '%';
}
bool IsRegular(unsigned char c) { return !IsWhite(c) && !IsDelimiter(c); }

// Finds the claims in a file fed to it piece by piece, in order. The bytes are split into tokens as
// the PDF library's lexer splits them (without looking into strings or streams: a claim is cut
// wherever the library might read it). Every token passes a window of three, where the object
// numbers of references ("N G R", which then go on as one reference token) and of object headers
// ("N G obj") are recognised; the tokens leaving the window drive the rules for the counts: /Size
// and /N followed by a number, the pairs of an /Index array, and the section headers of a table
// after "xref" (each followed by three tokens per entry).
class ClaimFinder {
public:
    ClaimFinder(long long limit, ClaimCuts *cuts) : limit_(limit), cuts_(cuts) {}

    void Feed(const char *data, size_t size, long long offset);
    // The end of the file.
    void Finish();
    // More cuts were needed than are kept.
    bool TooMany() const { return tooMany_; }
    int Cuts() const { return static_cast<int>(cuts_->size()); }

private:
    enum class Kind { Number, Word, Name, Open, Close, Reference, Other };
    struct Token {
        Kind kind = Kind::Other;
        long long begin = 0;
        long long end = 0;
        long long value = 0; // of a number
        char text[8] = {};   // the first bytes of a word or name
        int length = 0;      // of a word or name

        bool Is(const char *word) const
        {
            const int n = static_cast<int>(std::strlen(word));
            return length == n && n <= static_cast<int>(sizeof text) && std::memcmp(text, word, n) == 0;
        }
        bool StartsWith(const char *word) const
        {
            const int n = static_cast<int>(std::strlen(word));
            return length >= n && n <= static_cast<int>(sizeof text) && std::memcmp(text, word, n) == 0;
        }
    };
    enum class Lex { Between, Number, Word };
    enum class Table { Off, First, Count, Entries };

    void Start(Kind kind, long long at, unsigned char c);
    void Append(unsigned char c);
    void End(long long at);
    void Push(const Token &token);
    void Settle(const Token &token);
    // Cuts a number down to value when it is above it; answers the number as it now reads.
    long long CutDown(const Token &number, long long value);
    // Cuts a pair "first count" to objects below the limit; answers the count as it now reads.
    long long CutPair(const Token &first, const Token &count);
    bool Cut(long long begin, long long end, long long value);

    const long long limit_;
    ClaimCuts *cuts_;
    bool tooMany_ = false;

    Lex lex_ = Lex::Between;
    Token current_;

    Token window_[3];
    int inWindow_ = 0;

    long long fed_ = 0; // one past the last byte fed

    Token previous_; // the last settled token
    bool inIndex_ = false;
    bool haveFirst_ = false;
    Token indexFirst_;
    Table table_ = Table::Off;
    Token tableFirst_;
    long long entriesLeft_ = 0;
};

void ClaimFinder::Feed(const char *data, size_t size, long long offset)
{
    fed_ = offset + static_cast<long long>(size);
    size_t i = 0;
    while (i < size) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        switch (lex_) {
        case Lex::Between:
            if (IsWhite(c)) {
                ++i;
                continue;
            }
            if (IsDigit(c) || c == '+') {
                Start(Kind::Number, offset + static_cast<long long>(i), c);
            } else if (c == '/') {
                Start(Kind::Name, offset + static_cast<long long>(i), c);
            } else if (IsDelimiter(c)) {
                Token single;
                single.kind = c == '[' ? Kind::Open : c == ']' ? Kind::Close : Kind::Other;
                single.begin = offset + static_cast<long long>(i);
                single.end = single.begin + 1;
                Push(single);
            } else {
                Start(Kind::Word, offset + static_cast<long long>(i), c);
            }
            ++i;
            continue;
        case Lex::Number:
            if (IsDigit(c)) {
                current_.value = current_.value < kReadCap ? current_.value * 10 + (c - '0') : kReadCap;
                ++current_.length;
                ++i;
                continue;
            }
            if (c == '.' || current_.length == 0) {
                // A real number, or a sign that starts no number: a word to the lexer here.
                current_.kind = Kind::Other;
                lex_ = Lex::Word;
                continue;
            }
            End(offset + static_cast<long long>(i)); // a number ends at any other byte
            continue;
        case Lex::Word:
            if (IsRegular(c)) {
                Append(c);
                ++i;
                continue;
            }
            End(offset + static_cast<long long>(i));
            continue;
        }
    }
}

void ClaimFinder::Start(Kind kind, long long at, unsigned char c)
{
    current_ = Token();
    current_.kind = kind;
    current_.begin = at;
    if (kind == Kind::Number) {
        lex_ = Lex::Number;
        if (c != '+') {
            current_.value = c - '0';
            current_.length = 1; // digits read
        }
        return;
    }
    lex_ = Lex::Word;
    Append(c);
}

void ClaimFinder::Append(unsigned char c)
{
    if (current_.length < static_cast<int>(sizeof current_.text))
        current_.text[current_.length] = static_cast<char>(c);
    ++current_.length;
}

void ClaimFinder::End(long long at)
{
    current_.end = at;
    lex_ = Lex::Between;
    Push(current_);
}

void ClaimFinder::Finish()
{
    if (lex_ != Lex::Between) {
        if (lex_ == Lex::Number && current_.length == 0)
            current_.kind = Kind::Other;
        End(fed_);
    }
    for (int i = 0; i < inWindow_; ++i)
        Settle(window_[i]);
    inWindow_ = 0;
}

void ClaimFinder::Push(const Token &token)
{
    window_[inWindow_++] = token;
    if (inWindow_ < 3)
        return;
    const Token &n = window_[0];
    const Token &g = window_[1];
    const Token &last = window_[2];
    if (n.kind == Kind::Number && g.kind == Kind::Number && last.kind == Kind::Word) {
        if (last.Is("R")) {
            // Still a reference, to an object that does not exist: the library reads "0 G R" as
            // null at once, but looks for a missing object (and rebuilds a damaged table then).
            CutDown(n, limit_);
            Token reference;
            reference.kind = Kind::Reference;
            reference.begin = n.begin;
            reference.end = last.end;
            inWindow_ = 0;
            Settle(reference);
            return;
        }
        // The library takes any word that starts with "obj" after two numbers as an object header.
        if (last.StartsWith("obj") && n.value > limit_)
            CutDown(n, 0);
    }
    Settle(window_[0]);
    window_[0] = window_[1];
    window_[1] = window_[2];
    inWindow_ = 2;
}

void ClaimFinder::Settle(const Token &token)
{
    if (token.kind == Kind::Number && previous_.kind == Kind::Name && (previous_.Is("/Size") || previous_.Is("/N")))
        CutDown(token, limit_);

    if (inIndex_) {
        if (token.kind != Kind::Number) {
            inIndex_ = false;
        } else if (!haveFirst_) {
            indexFirst_ = token;
            haveFirst_ = true;
        } else {
            CutPair(indexFirst_, token);
            haveFirst_ = false;
        }
    } else if (token.kind == Kind::Open && previous_.kind == Kind::Name && previous_.Is("/Index")) {
        inIndex_ = true;
        haveFirst_ = false;
    }

    switch (table_) {
    case Table::Off:
        break;
    case Table::First:
        if (token.kind == Kind::Number) {
            tableFirst_ = token;
            table_ = Table::Count;
        } else {
            table_ = Table::Off;
        }
        break;
    case Table::Count:
        if (token.kind == Kind::Number) {
            entriesLeft_ = CutPair(tableFirst_, token) * 3;
            table_ = entriesLeft_ > 0 ? Table::Entries : Table::First;
        } else {
            table_ = Table::Off;
        }
        break;
    case Table::Entries:
        if (--entriesLeft_ <= 0)
            table_ = Table::First;
        break;
    }
    if (table_ == Table::Off && token.kind == Kind::Word && token.Is("xref"))
        table_ = Table::First;

    previous_ = token;
}

long long ClaimFinder::CutDown(const Token &number, long long value)
{
    if (number.value <= value)
        return number.value;
    return Cut(number.begin, number.end, value) ? value : number.value;
}

// A pair "first count" names the objects first to first + count - 1.
long long ClaimFinder::CutPair(const Token &first, const Token &count)
{
    const long long from = CutDown(first, limit_);
    return CutDown(count, std::max(limit_ - from, 0LL));
}

bool ClaimFinder::Cut(long long begin, long long end, long long value)
{
    const std::vector<ClaimCut> &made = cuts_->cuts();
    if (!made.empty() && begin < made.back().end)
        return false; // the bytes are cut already
    if (cuts_->size() >= kMaxCuts) {
        tooMany_ = true;
        return false;
    }
    cuts_->Add({begin, end, value});
    return true;
}

// True when some number token of the file is above the limit: only such a file can claim more
// objects than it could hold. Such a number has at least as many digits as the limit: outside a
// run, when the byte that many places on is no digit, no long enough run can start before it, and
// the scan jumps past it. A run of digits starts a number token only after a blank or a delimiter
// (or a '+' that follows one); other runs are parts of words, such as the dates every file carries,
// and claim nothing. Answers through *stopped when the stop came first.
bool HasNumberAbove(int fd, long long limit, ReadStop *stop, bool *stopped)
{
    std::unique_ptr<char[]> buffer(new char[kReadPiece]);
    const ssize_t digits = static_cast<ssize_t>(std::to_string(std::max(limit, 1LL)).size());
    constexpr long long kOutside = -1, kInWord = -2;
    long long value = kOutside;           // the number being read
    unsigned char before[2] = {' ', ' '}; // the two bytes before the piece; the file starts after a blank
    for (off_t at = 0;;) {
        if (stop && stop->Check()) {
            *stopped = true;
            return false;
        }
        const ssize_t got = pread(fd, buffer.get(), kReadPiece, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        const auto *bytes = reinterpret_cast<const unsigned char *>(buffer.get());
        const auto byteAt = [&](ssize_t k) { return k >= 0 ? bytes[k] : before[2 + k]; };
        for (ssize_t i = 0; i < got; ++i) {
            if (value == kOutside) {
                while (i + digits - 1 < got && !IsDigit(bytes[i + digits - 1]))
                    i += digits;
                if (i >= got)
                    break;
            }
            if (!IsDigit(bytes[i])) {
                value = kOutside;
                continue;
            }
            if (value == kOutside) {
                const unsigned char one = byteAt(i - 1), two = byteAt(i - 2);
                value = !IsRegular(one) || (one == '+' && !IsRegular(two)) ? 0 : kInWord;
            }
            if (value == kInWord)
                continue;
            if (value < kReadCap)
                value = value * 10 + (bytes[i] - '0');
            if (value > limit)
                return true;
        }
        before[0] = got >= 2 ? bytes[got - 2] : before[1];
        before[1] = bytes[got - 1];
    }
}

} // namespace

long long ListableEntries(long long fileSize) { return (fileSize > 0 ? fileSize : 0) + kClaimAllowance; }

void ClaimCuts::Apply(char *data, size_t size, long long offset) const
{
    const long long end = offset + static_cast<long long>(size);
    auto cut = std::upper_bound(cuts_.begin(), cuts_.end(), offset,
                                [](long long at, const ClaimCut &c) { return at < c.end; });
    for (; cut != cuts_.end() && cut->begin < end; ++cut) {
        char digits[24];
        const long long shown = std::to_chars(digits, digits + sizeof digits, cut->value).ptr - digits;
        const long long zeros = cut->end - cut->begin - shown;
        for (long long at = std::max(cut->begin, offset); at < std::min(cut->end, end); ++at) {
            const long long k = at - cut->begin;
            data[at - offset] = k < zeros ? '0' : digits[k - zeros];
        }
    }
}

ClaimScan ScanClaims(int fd, long long size, ReadStop *stop, ClaimCuts *cuts)
{
    const long long limit = ListableEntries(size);
    bool stopped = false;
    if (!HasNumberAbove(fd, limit, stop, &stopped))
        return stopped ? ClaimScan::Stopped : ClaimScan::Done;

    ClaimFinder finder(limit, cuts);
    std::unique_ptr<char[]> buffer(new char[kReadPiece]);
    for (off_t at = 0; !finder.TooMany();) {
        if (stop && stop->Check())
            return ClaimScan::Stopped;
        const ssize_t got = pread(fd, buffer.get(), kReadPiece, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        finder.Feed(buffer.get(), static_cast<size_t>(got), at);
        at += got;
    }
    finder.Finish();
    return finder.TooMany() ? ClaimScan::TooMany : ClaimScan::Done;
}

int ClampTableClaims(char *data, size_t size, long long limit)
{
    ClaimCuts cuts;
    ClaimFinder finder(limit, &cuts);
    finder.Feed(data, size, 0);
    finder.Finish();
    cuts.Apply(data, size, 0);
    return finder.Cuts();
}
