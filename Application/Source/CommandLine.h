// The arguments of the vantrim program.
#pragma once

#include "Application/Source/Scripting/ScriptProtocol.h"

#include <QString>
#include <QStringList>

#include <optional>

// vantrim [--headless] [--reinstall-defaults] [FILE...]
// vantrim [--headless] [--reinstall-defaults] --process [--using NAME | --settings FILE] PDF...
// vantrim --import-legacy FOLDER
// vantrim --help | --version
//
// Options take their value as the next argument or after "=" ("--using=Email"); "--" ends the
// options.  Files and the settings file are made absolute against the working folder.
struct CCommandLine {
    bool help = false;
    bool version = false;
    bool headless = false;
    bool reinstallDefaults = false;
    bool process = false;
    QString usingName;
    QString settingsPath;
    QString importLegacyFolder;
    QStringList files;

    // Nothing, with a reason, for arguments that are no valid use of the program.
    static std::optional<CCommandLine> parse(const QStringList& arguments, const QString& workingFolder,
                                             QString* error);
    static const char* usage();

    // What the arguments ask of the running application.
    CScriptRequest request() const;
};
