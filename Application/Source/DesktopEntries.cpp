/*
 * Generates two desktop entry files and a shared-mime-info package from the bundle's info values
 * and executables path. Each file is written under dataHome only when its text differs from the
 * file already there. The entry builders have no side effects and can be called alone. install
 * runs the three writes in turn and gathers failures as text instead of stopping. It starts
 * update-mime-database in the background only when the package file was rewritten.
 */
#include "Application/Source/DesktopEntries.h"

#include "Application/Source/Droplet.h"
#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/PropertyList/SafeFile.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {

const QString kApplicationEntry = QStringLiteral("applications/com.mirrat.Vantrim.desktop");
const QString kShrinkEntry = QStringLiteral("applications/com.mirrat.Vantrim.shrink.desktop");
const QString kMimePackage = QStringLiteral("mime/packages/com.mirrat.Vantrim.xml");

QString programPath(const CBundle& bundle) { return bundle.executablesPath() + QStringLiteral("/vantrim"); }

// The Icon key: the bundle's icon file by its absolute path, when there is one.
QString iconLine(const CBundle& bundle)
{
    const QString icon = bundle.pathForResource(bundle.infoValue(QStringLiteral("CFBundleIconFile")).toString());
    return icon.isEmpty() ? QString() : QStringLiteral("Icon=%1\n").arg(icon);
}

QByteArray entry(const QString& name, const QString& comment, const QString& exec, const QString& mimeType,
                 const QString& extra)
{
    // The several-argument arg fills all five places in one pass, so a "%1" inside a name or
    // comment stays as text. extra must end each of its lines with a newline, and the MimeType
    // list is closed with the ";" that desktop entry lists end with.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Version=1.0\n"
                          "Name=%1\n"
                          "Comment=%2\n"
                          "Exec=%3\n"
                          "MimeType=%4;\n"
                          "Terminal=false\n"
                          "%5")
        .arg(name, comment, exec, mimeType, extra)
        .toUtf8();
}

// Writes the text at dataHome/relativePath unless it is there already.  Answers whether it
// wrote; a problem goes to problems.
bool writeWhenChanged(const QString& dataHome, const QString& relativePath, const QByteArray& text,
                      QStringList* problems)
{
    const QString path = dataHome + QLatin1Char('/') + relativePath;
    QByteArray present;
    // Reading one byte more than the new text keeps a longer file from passing as equal: for 100
    // new bytes and a 150-byte file, 101 bytes are read, and they differ.
    if (readFileCapped(path, text.size() + 1, &present) && present == text)
        return false;
    QString reason;
    if (!QDir().mkpath(QFileInfo(path).path()) || !writeFileSafely(path, text, &reason)) {
        problems->append(QStringLiteral("Could not write %1: %2").arg(path, reason));
        // Only an actual write answers true, and install uses that to decide whether the database
        // is updated.
        return false;
    }
    return true;
}

} // namespace

QByteArray CDesktopEntries::applicationEntry(const CBundle& bundle)
{
    const QString name = bundle.infoValue(QStringLiteral("CFBundleName")).toString();
    return entry(name.isEmpty() ? QStringLiteral("Vantrim") : name, QStringLiteral("Make PDF files smaller"),
                 CDroplet::execArgument(programPath(bundle)) + QStringLiteral(" %F"), kSettingsMimeType,
                 QStringLiteral("Categories=Office;\n") + iconLine(bundle));
}

QByteArray CDesktopEntries::shrinkEntry(const CBundle& bundle)
{
    // %F is the desktop-entry code for the list of chosen files. NoDisplay keeps this entry out of
    // the menus while it is still offered for PDF files.
    return entry(QStringLiteral("Shrink with Vantrim"),
                 QStringLiteral("Make the PDF files smaller with the default settings"),
                 CDroplet::execArgument(programPath(bundle)) + QStringLiteral(" --process %F"),
                 QStringLiteral("application/pdf"), QStringLiteral("NoDisplay=true\n") + iconLine(bundle));
}

QByteArray CDesktopEntries::mimePackage()
{
    return QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                             "  <mime-type type=\"application/x-vantrim4\">\n"
                             "    <comment>Vantrim settings document</comment>\n"
                             "    <sub-class-of type=\"application/xml\"/>\n"
                             "    <glob pattern=\"*.vantrim4\"/>\n"
                             "  </mime-type>\n"
                             "</mime-info>\n");
}

QStringList CDesktopEntries::install(const CBundle& bundle, const QString& dataHome)
{
    QStringList problems;
    writeWhenChanged(dataHome, kApplicationEntry, applicationEntry(bundle), &problems);
    writeWhenChanged(dataHome, kShrinkEntry, shrinkEntry(bundle), &problems);
    if (writeWhenChanged(dataHome, kMimePackage, mimePackage(), &problems)) {
        // The desktop reads file types from the database made from the packages.
        QProcess update;
        // findExecutable answers empty when the tool is not on the search path, and then nothing
        // is started.
        update.setProgram(QStandardPaths::findExecutable(QStringLiteral("update-mime-database")));
        update.setArguments({dataHome + QStringLiteral("/mime")});
        // Output and errors are discarded and the tool runs detached, so install neither waits for
        // it nor learns whether it worked.
        update.setStandardOutputFile(QProcess::nullDevice());
        update.setStandardErrorFile(QProcess::nullDevice());
        if (!update.program().isEmpty())
            update.startDetached();
    }
    return problems;
}
