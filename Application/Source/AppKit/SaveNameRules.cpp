/*
 * Checks and reshapes the names typed into a save panel: typedText turns every "/" into "-",
 * isAcceptable tests a bare file name, and displayName and pathWithDisplayName convert between a
 * full path and the name shown without its extension. confirmReplace asks through a CAsker only
 * when the target is already there.
 */
#include "Application/Source/AppKit/SaveNameRules.h"

#include "Application/Source/Foundation/FileNaming.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

constexpr qsizetype kMaxNameBytes = 255;

// Writes the message only when the caller passed somewhere to put it, and always returns false so
// each check can end with return refuse(...).
bool refuse(QString* reason, const QString& text)
{
    if (reason)
        *reason = text;
    return false;
}

} // namespace

QString CSaveNameRules::typedText(const QString& text)
{
    QString typed = text;
    typed.replace(QLatin1Char('/'), QLatin1Char('-'));
    return typed;
}

bool CSaveNameRules::isAcceptable(const QString& name, QString* reason)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return refuse(reason, QCoreApplication::translate("CSaveNameRules", "Please enter a name."));
    if (name.startsWith(QLatin1Char('.')))
        return refuse(
            reason, QCoreApplication::translate("CSaveNameRules",
                                                "Names that begin with a dot are hidden. Please choose another name."));
    if (name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
        return refuse(reason, QCoreApplication::translate("CSaveNameRules", "A name cannot contain \"/\"."));
    // Counts UTF-8 bytes, not characters: 128 characters of two bytes each make 256 bytes and are
    // refused.
    if (name.toUtf8().size() > kMaxNameBytes)
        return refuse(reason, QCoreApplication::translate("CSaveNameRules", "The name is too long."));
    return true;
}

QString CSaveNameRules::displayName(const QString& path)
{
    return CFileNaming::nameWithoutExtension(QFileInfo(path).fileName());
}

QString CSaveNameRules::pathWithDisplayName(const QString& path, const QString& displayName)
{
    const QFileInfo info(path);
    const QString extension = CFileNaming::extension(info.fileName());
    const QString name = typedText(displayName);
    // No dot is added when the old file name had no extension; otherwise the old extension follows
    // the typed name, in the old folder.
    return QDir(info.path()).filePath(extension.isEmpty() ? name : name + QLatin1Char('.') + extension);
}

CQuestion CSaveNameRules::replaceQuestion(const QString& displayName)
{
    return {QCoreApplication::translate("CSaveNameRules", "\"%1\" already exists. Do you want to replace it?")
                .arg(displayName),
            QCoreApplication::translate("CSaveNameRules", "An item with the same name already exists. Replacing it "
                                                          "will overwrite its current contents."),
            {QCoreApplication::translate("CSaveNameRules", "Replace"),
             QCoreApplication::translate("CSaveNameRules", "Cancel")}};
}

bool CSaveNameRules::confirmReplace(const QString& path, bool dontPromptForReplace, CAsker& asker)
{
    const QFileInfo info(path);
    // isSymLink also catches a link whose target is gone, which exists() follows and reports as
    // absent.
    if (dontPromptForReplace || !(info.exists() || info.isSymLink()))
        return true;
    // Only the first button, "Replace", lets the save go on; any other answer refuses.
    return asker.ask(replaceQuestion(displayName(path))) == CAsker::kFirstButton;
}
