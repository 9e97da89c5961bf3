#pragma once

#include <QByteArray>
#include <QString>

#include "Application/Source/Foundation/Error.h"

// A droplet: a folder to drop PDF files on, which processes them with the settings it holds.
//
//   <droplet>/                       a copy of the bundle's SharedSupport/DropletShell/
//   <droplet>/Contents/bin/droplet   the launcher (from the shell), given the dropped files
//   <droplet>/Contents/SharedSupport/Droplet.vantrim4   the settings
//   <droplet>/<name>.desktop         Exec="<droplet>/Contents/bin/droplet" %F, for PDF files
class CDroplet {
public:
    static inline const QString kLauncher = QStringLiteral("Contents/bin/droplet");
    static inline const QString kSettings = QStringLiteral("Contents/SharedSupport/Droplet.vantrim4");

    // Builds the droplet in a new private folder beside path (it holds the settings, passwords
    // included) and swaps it in whole.  A path with control characters (but tabs and line
    // breaks) or bytes that are no UTF-8 is refused: its desktop entry could not hold it.  On any failure
    // (answered false with a CError) whatever was at path is left as it was.
    // The launcher runs program: the line "vantrim=..." of the shell's launcher is written anew
    // with it (a launcher without that line is copied as it is).
    static bool write(const QString& path, const QString& shellFolder, const QString& program,
                      const QByteArray& settings, CError* error);
    // The same for the running program (runningProgram()): a droplet runs the program of the
    // bundle that made it, wherever that bundle was copied to.
    static bool write(const QString& path, const QString& shellFolder, const QByteArray& settings, CError* error);
    // The program "vantrim" of the running program's bundle.
    static QString runningProgram();

    // The text of a launcher that runs program: the shell's launcher with its line "vantrim=..."
    // set to program, quoted for the shell.
    static QByteArray launcherFor(const QByteArray& shellLauncher, const QString& program);

    // The desktop entry of a droplet at path (its launcher quoted for the Exec key).
    static QByteArray desktopEntry(const QString& path);
    // One argument of an Exec key: quoted, with '"', '`', '$' and '\' escaped, '%' doubled, and
    // written in the escapes of a desktop entry's string values.
    static QString execArgument(const QString& argument);
};
