/*
 * Reads the user's name from the account database and the address from the environment, and builds
 * and reads preferences paths under userConfigFolder(). preferencesPath only checks the shape of
 * the relative path; readPreferencesFile checks where a path really resolves after symbolic links.
 */
#include "crashreporter/Source/Gatherers/UserSources.h"

#include "crashreporter/Source/Toolkit/RegularFile.h"
#include "crashreporter/Source/Toolkit/ReportText.h"

#include <QDir>
#include <QFileInfo>

#include <pwd.h>
#include <unistd.h>

#include <vector>

QString accountFullName()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed size, so 16384 bytes are used instead.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_gecos)
        return {};
    const QString gecos = reportTextFromUtf8(found->pw_gecos);
    // GECOS is comma separated: "Full Name,Room,Phone" gives "Full Name".
    return gecos.section(QLatin1Char(','), 0, 0).trimmed();
}

QString accountEmail() { return reportText(qEnvironmentVariable("EMAIL").trimmed()); }

QString preferencesPath(const QString &relativePath)
{
    if (relativePath.isEmpty() || QDir::isAbsolutePath(relativePath) ||
        relativePath.split(QLatin1Char('/')).contains(QLatin1String("..")))
        return {};
    return userConfigFolder() + QLatin1Char('/') + relativePath;
}

std::optional<QByteArray> readPreferencesFile(const QString &path)
{
    const QString folder = QFileInfo(userConfigFolder()).canonicalFilePath();
    const QString resolved = QFileInfo(path).canonicalFilePath();
    // Both paths are canonical, and the folder is required with a trailing '/', so a sibling such
    // as "<folder>-other" does not pass; a path that does not exist canonicalizes to empty and
    // fails.
    if (folder.isEmpty() || !resolved.startsWith(folder + QLatin1Char('/')))
        return std::nullopt;
    std::optional<CRegularFile> file = CRegularFile::open(resolved);
    if (!file || file->size() > kPreferencesLimit)
        return std::nullopt;
    // Reading one byte past the limit catches a file that grew after the size check.
    std::optional<QByteArray> bytes = file->read(kPreferencesLimit + 1);
    if (!bytes || bytes->size() > kPreferencesLimit)
        return std::nullopt;
    return bytes;
}
