/*
 * Reads a crash log in two passes over one open file. The first pass streams the whole file in 64
 * KiB blocks through EntryCounter, which counts entries with content and gives the file's length.
 * The second pass seeks to the last 1 MiB, takes the last entry there that is not blank, and
 * limits it to 256 KiB at a UTF-8 character boundary. Any failed read or seek gives nothing.
 */
#include "crashreporter/Source/Gatherers/CrashLogReader.h"

#include "crashreporter/Source/Toolkit/RegularFile.h"
#include "crashreporter/Source/Toolkit/ReportText.h"

namespace {

// Ten asterisks, then the line's newline and an empty line: 12 bytes in all.
constexpr QByteArrayView kMarker = "**********\n\n";
constexpr qint64 kReadBlock = 64 * 1024;
const QString kCutMark = QStringLiteral("\n[The crash log is longer and was cut here.]\n");

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Counts the entries holding more than white space while the file streams through it.
class EntryCounter {
public:
    void add(QByteArrayView bytes)
    {
        for (char c : bytes)
            step(c);
    }
    // A final entry with no closing marker still counts if it has content, or if a half-matched
    // marker is pending, since its asterisks are content. For example, "a\n**********\n\nb" gives
    // 1 + 1 = 2.
    qint64 finish() const { return m_entries + ((m_hasContent || m_matched > 0) ? 1 : 0); }

private:
    void step(char c)
    {
        // m_matched is how many bytes of the marker have matched in a row, so a marker split
        // across two blocks is still found.
        if (c == kMarker[m_matched]) {
            if (++m_matched == kMarker.size()) {
                // Pieces holding only blanks between markers are not counted.
                m_entries += m_hasContent ? 1 : 0;
                m_hasContent = false;
                m_matched = 0;
            }
            return;
        }
        // The bytes matched so far are asterisks, so the piece has content after all.
        if (m_matched > 0)
            m_hasContent = true;
        // At 10, all ten asterisks have matched and a newline is expected. An eleventh asterisk
        // keeps the count at 10, so "***********\n\n" still ends with a marker, and its first
        // asterisk counts as content.
        if (m_matched == 10 && c == '*')
            return; // the last ten asterisks may still start the marker
        // An asterisk may begin a new marker; anything else starts the match over.
        m_matched = (c == '*') ? 1 : 0;
        if (c != '*' && !isBlank(c))
            m_hasContent = true;
    }

    qint64 m_entries = 0;
    qsizetype m_matched = 0;
    bool m_hasContent = false;
};

QByteArray lastNonEmptyEntry(const QByteArray &tail)
{
    qsizetype end = tail.size();
    while (end > 0) {
        // Walks back one marker at a time from the end. With the tail "A\n**********\n\n  \n", the
        // last piece "  \n" is blank, so the search moves before the marker and returns "A\n".
        const qsizetype start = tail.lastIndexOf(kMarker, end - 1);
        const qsizetype from = start < 0 ? 0 : start + kMarker.size();
        const QByteArray piece = tail.mid(from, end - from);
        if (std::any_of(piece.cbegin(), piece.cend(), [](char c) { return !isBlank(c); }))
            return piece;
        // Without an earlier marker, the piece just tried already began at the tail's start, so
        // there is nothing left to try.
        if (start < 0)
            break;
        end = start;
    }
    return {};
}

// The text, cut at 256 KiB at a character boundary with a mark.
QString limitedText(QByteArray entry)
{
    if (entry.size() <= kCrashLogTextLimit)
        return reportTextFromUtf8(entry);
    qsizetype cut = kCrashLogTextLimit;
    // A byte of the form 10xxxxxx continues a character, so the cut steps back, at most four
    // bytes, until the dropped part starts on a character's first byte.
    while (cut > kCrashLogTextLimit - 4 && (static_cast<unsigned char>(entry.at(cut)) & 0xC0) == 0x80)
        --cut;
    entry.truncate(cut);
    return reportTextFromUtf8(entry) + kCutMark;
}

} // namespace

QString crashLogPathForBundleName(const QString &bundleName)
{
    // A rejected name gives an empty path, which the crash log gatherer treats as no log.
    if (!isPlainFileName(bundleName))
        return {};
    return userStateFolder() + QStringLiteral("/CrashReporter/") + bundleName + QStringLiteral(".crash.log");
}

std::optional<CCrashLogContents> readCrashLog(const QString &path)
{
    std::optional<CRegularFile> file = CRegularFile::open(path, CRegularFile::Owner::User);
    if (!file)
        return std::nullopt;
    EntryCounter counter;
    qint64 end = 0;
    for (;;) {
        const std::optional<QByteArray> block = file->read(kReadBlock);
        if (!block)
            return std::nullopt;
        // An empty block marks the end of the file.
        if (block->isEmpty())
            break;
        counter.add(*block);
        end += block->size();
    }
    // end counts the bytes actually read. For a 3 MiB file the tail starts at 2 MiB; a file under
    // 1 MiB is read again from 0.
    const qint64 tailStart = std::max<qint64>(0, end - kCrashLogTail);
    if (!file->seek(tailStart))
        return std::nullopt;
    const std::optional<QByteArray> tail = file->read(end - tailStart);
    if (!tail)
        return std::nullopt;
    // The count covers the whole file, while the text comes only from the tail.
    return CCrashLogContents{limitedText(lastNonEmptyEntry(*tail)), counter.finish()};
}
