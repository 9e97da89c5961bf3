#include "Application/Source/Foundation/FileNaming.h"

#include "Application/Source/Foundation/RegularExpression.h"

#include <QDir>
#include <QFileInfo>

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
    const qulonglong value = digits.toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

bool exists(const QString& path)
{
    // A dangling symbolic link is a name that is taken, too.
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

// "<name> <number>" with a number that fits 64 bits, as (base, number).
std::optional<std::pair<QString, std::uint64_t>> numbered(const QString& name, const QString& pattern)
{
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
    return dot > 0 ? fileName.left(dot) : fileName;
}

QString CFileNaming::extension(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.mid(dot + 1) : QString();
}

std::optional<QString> CFileNaming::uniquePath(const QString& base, const QString& extension, const QString& folder,
                                               std::uint64_t start)
{
    for (std::uint64_t n = start;; ++n) {
        const QString candidate = join(folder, base + QLatin1Char(' ') + QString::number(n), extension);
        if (!exists(candidate))
            return candidate;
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
    return exists(candidate) ? pathForDuplicatedFile(candidate) : candidate;
}

QString CFileNaming::pathForProcessedFile(const QString& path)
{
    if (!exists(path))
        return path;
    const SplitPath p = split(path);
    if (auto n = numbered(p.name, QStringLiteral("(.+) ([0-9]+)"))) {
        if (auto unique = uniquePath(n->first, p.extension, p.folder, n->second))
            return *unique;
    }
    // "<name> 2" is free, or ends in a number that counts on.
    return pathForProcessedFile(join(p.folder, p.name + QStringLiteral(" 2"), p.extension));
}
