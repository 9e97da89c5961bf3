// Names for duplicated and processed files.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

// The name of a path is its last component without its extension; the extension is the
// text after the name's last dot (a name whose only dot is its first character has none).
// Numbers in names count in 64 bits; a longer number is part of the name's text.
class CFileNaming {
public:
    // "<base> <n>.<extension>" (no dot without extension) in the folder, for the first n
    // from start upward that names no existing file; nothing when n would pass 2^64 - 1.
    static std::optional<QString> uniquePath(const QString& base, const QString& extension, const QString& folder,
                                             std::uint64_t start);

    // The path for a copy of the file: "Report" gives "Report copy", then "Report copy 1",
    // "Report copy 2" and so on, whichever is free first; "Report copy 3" gives the first
    // free "Report copy n" from 4 on.
    static QString pathForDuplicatedFile(const QString& path);

    // The path for the processed output of a file: the path itself when free, else a
    // numbered name: "scan" gives "scan 2", "scan 3", ...; "Budget 2019" gives "Budget 2020".
    static QString pathForProcessedFile(const QString& path);

    // Splits a file name into name and extension as described above.
    static QString nameWithoutExtension(const QString& fileName);
    static QString extension(const QString& fileName);
    // Whether the file name's extension is the given one; extensions compare without regard to
    // case ("Up.VANTRIM4" is a settings file as "Up.vantrim4" is).
    static bool hasExtension(const QString& fileName, const QString& extension);

    // File names are bytes, and not every name is UTF-8 ("caf\xe9.pdf" of a Latin-1 system).
    // decodeName() reads valid UTF-8 as its text and every other byte b as the unpaired
    // surrogate U+DC00 + b; encodeName() turns such a text back into exactly the bytes, so
    // every name the file system allows survives QString, JSON and URLs.  (QFile's own pair
    // turns such bytes into U+FFFD, and the file can then not be found again.)
    static QString decodeName(const QByteArray& bytes);
    static QByteArray encodeName(const QString& name);
    // A file URL for the path that keeps every byte (percent-encoded), and the path of such a
    // URL; a URL that is no local file gives an empty path.
    static QUrl urlForPath(const QString& path);
    static QString pathForUrl(const QUrl& url);

    // The text as it may be printed on one line of a terminal: the bytes of its name form, with
    // backslashes doubled, line feeds and tabs as \n and \t, other control characters (C1 ones
    // too) and bytes that are no UTF-8 as \xHH.  A name can then neither split a line, pass
    // for another line, nor send a terminal escape sequence.
    static QByteArray printable(const QString& text);
    static QByteArray printableBytes(const QByteArray& bytes);
};
