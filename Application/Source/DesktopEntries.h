// The desktop's ways into the application: its menu entry, the "Shrink with Vantrim" entry
// offered for PDF files, and the file type of settings documents.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class CBundle;

// Writes, in the user's data folder (dataHome):
//   applications/com.mirrat.Vantrim.desktop         the application, opening settings documents
//   applications/com.mirrat.Vantrim.shrink.desktop  "Shrink with Vantrim" for application/pdf
//   mime/packages/com.mirrat.Vantrim.xml            the type of *.vantrim4 files
// Each file is written (through a temporary file and a rename) only when its text differs
// from what is there, so that a moved bundle is found again.  The Exec keys start the
// bundle's Contents/bin/vantrim by its absolute path.  Answers the problems met.
class CDesktopEntries {
public:
    static inline const QString kSettingsMimeType = QStringLiteral("application/x-vantrim4");

    static QStringList install(const CBundle& bundle, const QString& dataHome);

    static QByteArray applicationEntry(const CBundle& bundle);
    static QByteArray shrinkEntry(const CBundle& bundle);
    static QByteArray mimePackage();
};
