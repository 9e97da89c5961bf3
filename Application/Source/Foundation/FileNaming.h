// Names for duplicated and processed files.
#pragma once

#include <QString>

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
};
