// The application's folders and folder helpers.
#pragma once

#include <QFileDevice>
#include <QString>
#include <QStringList>

// Where the application keeps its files.  The folders that hold settings are private
// (mode 0700): settings documents may carry passwords.
//
//   applicationSupportFolder()  $XDG_DATA_HOME/Mirrat/Vantrim   (XDG_DATA_HOME when absolute,
//                                                               else ~/.local/share)
//   settingsFolder()            <application support>/Settings
//   iconsFolder()               <application support>/Icons
//   jobHistoryPath()            <application support>/CompletedJobs.db
//   crashLogFolder()            <state>/CrashReporter  (<state>: $XDG_STATE_HOME when absolute,
//                                                      else ~/.local/state)
//
// The folder functions create the folder (with its parents) on every call, so a folder
// deleted while the application runs comes back; a failure is not reported here, the
// file operations in the folder report their own.
class CFolders {
public:
    static QString applicationSupportFolder();
    static QString settingsFolder();
    static QString iconsFolder();
    static QString jobHistoryPath();
    static QString crashLogFolder();

    static QString dataHome();
    static QString configHome();
    static QString stateHome();

    // A new private (0700) folder with a fresh UUID name in the system's temporary folder,
    // or an empty text (and *error) when it cannot be made.
    static QString temporaryDirectory(QString* error = nullptr);

    // Creates the folder; with intermediates, also every missing parent.  The folders made
    // get the permissions.  Answers false at the first creation that fails (with the system's
    // reason in *reason, "Not a directory" where a file stands on the path), true when all
    // exist (also when they existed before).
    static bool createDirectory(const QString& path, QFileDevice::Permissions permissions, bool intermediates,
                                QString* reason = nullptr);

    enum class EntryType { Directory, Regular, SymbolicLink, Socket, CharacterSpecial, BlockSpecial };
    // The names of the folder's entries of one type (not "." and ".."), links not
    // followed; empty when the folder cannot be read.
    static QStringList directoryContents(const QString& path, EntryType type);

    static constexpr QFileDevice::Permissions kPrivate =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
};
