/*
 * Names for copies and outputs are built by splitting a path into folder, name and extension,
 * matching a trailing number, and counting it up with uniquePath() until lstat finds the name
 * free. File-name bytes also map to QString and back without loss: invalid UTF-8 bytes travel as
 * lone surrogates, and URLs and printable forms start from encodeName().
 */
#include "Application/Source/Foundation/FileNaming.h"

#include "Application/Source/Foundation/RegularExpression.h"
#include "support/Printable.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

#include <limits>

namespace {

struct SplitPath {
    QString folder;
    QString name;
    QString extension;
};

SplitPath split(const QString& path)
{
    const QFileInfo info(path);
    const QString file = info.fileName();
    return {info.path(), CFileNaming::nameWithoutExtension(file), CFileNaming::extension(file)};
}

QString join(const QString& folder, const QString& name, const QString& extension)
{
    const QString file = extension.isEmpty() ? name : name + QLatin1Char('.') + extension;
    return QDir(folder).filePath(file);
}

// A decimal number of at most 64 bits, or nothing.
std::optional<std::uint64_t> number64(const QString& digits)
{
    bool ok = false;
    // toULongLong fails on digits beyond 2^64 - 1, so such a number stays part of the name.
    const qulonglong value = digits.toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

bool exists(const QString& path)
{
    // A dangling symbolic link is a name that is taken, too.  A name that cannot be looked at
    // (too long, say) is free here: making the file there then fails with the reason.
    struct stat info;
    return ::lstat(CFileNaming::encodeName(path).constData(), &info) == 0;
}

constexpr char16_t kEscapedByteBase = 0xDC00; // U+DC80..U+DCFF stand for the bytes 0x80..0xFF

void appendUtf8(QByteArray& out, char32_t c)
{
    // This is UTF-8 by range. U+00E9 takes the two-byte branch, 0xC0 | 3 and 0x80 | 0x29, which
    // gives C3 A9.
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// "<name> <number>" with a number that fits 64 bits, as (base, number).
std::optional<std::pair<QString, std::uint64_t>> numbered(const QString& name, const QString& pattern)
{
    // The pattern's first group becomes the base and its second the number; digits that do not fit
    // 64 bits give nothing, just as no match does.
    const auto match = CRegularExpression::withPattern(pattern).match(name);
    if (!match)
        return std::nullopt;
    const std::optional<std::uint64_t> n = number64(match->group2());
    if (!n)
        return std::nullopt;
    return std::make_pair(match->group1(), *n);
}

} // namespace

QString CFileNaming::nameWithoutExtension(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // dot > 0 leaves a leading dot to the name, so ".profile" has no extension, and "a.b.pdf"
    // gives "a.b" and "pdf".
    return dot > 0 ? fileName.left(dot) : fileName;
}

QString CFileNaming::extension(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.mid(dot + 1) : QString();
}

bool CFileNaming::hasExtension(const QString& fileName, const QString& wanted)
{
    const QString own = extension(fileName);
    return !own.isEmpty() && own.compare(wanted, Qt::CaseInsensitive) == 0;
}

std::optional<QString> CFileNaming::uniquePath(const QString& base, const QString& extension, const QString& folder,
                                               std::uint64_t start)
{
    for (std::uint64_t n = start;; ++n) {
        const QString candidate = join(folder, base + QLatin1Char(' ') + QString::number(n), extension);
        if (!exists(candidate))
            return candidate;
        // This is checked after the free test, so the largest value is tried once and n never
        // wraps to 0.
        if (n == std::numeric_limits<std::uint64_t>::max())
            return std::nullopt;
    }
}

QString CFileNaming::pathForDuplicatedFile(const QString& path)
{
    const SplitPath p = split(path);
    if (p.name.endsWith(QLatin1String(" copy"))) {
        if (auto unique = uniquePath(p.name, p.extension, p.folder, 1))
            return *unique;
    } else if (auto copy = numbered(p.name, QStringLiteral("(.+ copy) ([0-9]+)"))) {
        if (auto unique = uniquePath(copy->first, p.extension, p.folder, copy->second))
            return *unique;
    }
    // No number to count (or none left): the name itself gets " copy".
    const QString candidate = join(p.folder, p.name + QStringLiteral(" copy"), p.extension);
    // When "<name> copy" is taken, the call for it ends in " copy" and counts from 1, so "Report"
    // next to an existing "Report copy" gives "Report copy 1".
    return exists(candidate) ? pathForDuplicatedFile(candidate) : candidate;
}

QString CFileNaming::pathForProcessedFile(const QString& path)
{
    if (!exists(path))
        return path;
    const SplitPath p = split(path);
    // "Budget 2019" splits into ("Budget", 2019). Counting starts at 2019 itself, which exists, so
    // it gives "Budget 2020".
    if (auto n = numbered(p.name, QStringLiteral("(.+) ([0-9]+)"))) {
        if (auto unique = uniquePath(n->first, p.extension, p.folder, n->second))
            return *unique;
    }
    // "<name> 2" is free, or ends in a number that counts on.
    return pathForProcessedFile(join(p.folder, p.name + QStringLiteral(" 2"), p.extension));
}

QString CFileNaming::decodeName(const QByteArray& bytes)
{
    QString name;
    name.reserve(bytes.size());
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    for (qsizetype i = 0; i < bytes.size();) {
        char32_t c = 0;
        // A length of 0 is taken as no valid sequence at i. That one byte is escaped and decoding
        // goes on at the next, so 63 61 66 E9 gives "caf" followed by U+DCE9.
        const int length = Utf8Sequence(data + i, static_cast<size_t>(bytes.size() - i), &c);
        if (length == 0) {
            name += QChar(char16_t(kEscapedByteBase + data[i]));
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            const char32_t pair[] = {c};
            name += QString::fromUcs4(pair, 1);
        } else {
            name += QChar(char16_t(c));
        }
        i += length;
    }
    return name;
}

QByteArray CFileNaming::encodeName(const QString& name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i].unicode();
        // The order of the cases matters. A valid surrogate pair is one code point, a lone unit in
        // U+DC80..U+DCFF is the byte it escapes, and any other lone surrogate becomes U+FFFD (EF
        // BF BD), since it stands for no byte.
        if (QChar::isHighSurrogate(unit) && i + 1 < name.size() && QChar::isLowSurrogate(name[i + 1].unicode())) {
            appendUtf8(bytes, QChar::surrogateToUcs4(unit, name[i + 1].unicode()));
            ++i;
        } else if (unit >= kEscapedByteBase + 0x80 && unit <= kEscapedByteBase + 0xFF) {
            bytes += char(unit - kEscapedByteBase);
        } else if (QChar::isSurrogate(unit)) {
            appendUtf8(bytes, 0xFFFD);
        } else {
            appendUtf8(bytes, unit);
        }
    }
    return bytes;
}

QUrl CFileNaming::urlForPath(const QString& path)
{
    if (path.isEmpty())
        return QUrl();
    const QByteArray bytes = encodeName(path);
    // When the bytes are plain UTF-8 of the same text, the ordinary local-file URL serves.
    // Otherwise each byte outside the unreserved set, except '/', is percent-encoded, so "caf"
    // with U+DCE9 ends in "caf%E9".
    if (QString::fromUtf8(bytes) == path)
        return QUrl::fromLocalFile(path);
    return QUrl::fromEncoded("file://" + bytes.toPercentEncoding("/"), QUrl::StrictMode);
}

QString CFileNaming::pathForUrl(const QUrl& url)
{
    // Non-local URLs and URLs naming a host are left to QUrl. The rest have their fully encoded
    // path decoded to bytes and read as a file name, so %E9 comes back as U+DCE9.
    if (!url.isLocalFile() || !url.host().isEmpty())
        return url.toLocalFile();
    return decodeName(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
}

QByteArray CFileNaming::printable(const QString& text) { return printableBytes(encodeName(text)); }

QByteArray CFileNaming::printableBytes(const QByteArray& bytes)
{
    return QByteArray::fromStdString(Printable(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()))));
}
