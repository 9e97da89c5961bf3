// Import of the settings files of the previous major version (".vnprcs" property lists).
#pragma once

#include <QList>
#include <QString>

#include <functional>

// What became of one file.
struct CLegacyImportItem {
    QString source;      // the ".vnprcs" file
    QString destination; // the settings document written; empty when nothing was written
    QString error;       // why not; empty on success
};

// Walks a folder of the previous version for "*.vnprcs" files (in name order, symbolic links
// to folders not followed) and writes each as a settings document of the same relative path
// in the settings folder ("Work/Print.vnprcs" -> "<settings>/Work/Print.vantrim4"), replacing
// a document of that name.  Each file is read as an XML or binary property list with bounded
// size and depth; a file that cannot be read or written is reported and the others are still
// imported.
class CLegacyImporter {
public:
    // "$XDG_DATA_HOME/Vantrim 2/Processors"
    static QString defaultFolder();

    // confirm, when given, is asked once, before the first file that reads as a dictionary;
    // false ends the import (the answer then lists nothing).
    static QList<CLegacyImportItem> importFolder(const QString& folder, const QString& settingsFolder,
                                                 const std::function<bool()>& confirm = {});
};
