/*
 * Parses the program's arguments in two passes: readArguments sorts each argument into a flag, an
 * option with a value, or a file, and checkCombination rejects mixes that do not go together.
 * parse skips those checks for help and version, makes every path absolute against the working
 * folder, and refuses a command whose script request would exceed kMaxRequestBytes. request turns
 * the result into a CScriptRequest, Open or Process.
 */
#include "Application/Source/CommandLine.h"

#include <QDir>

namespace {

// Always false, so callers can write return fail(...); error must not be null.
bool fail(QString* error, const QString& reason)
{
    *error = reason;
    return false;
}

// Splits "--name=value" and takes the value of "--name value" from the next argument.
bool optionValue(const QStringList& arguments, qsizetype* index, const QString& option, QString* value, QString* error)
{
    // "--using=x" gives "x"; "--using x" takes the next argument and moves the index past it, so
    // the loop does not read it again. An empty value such as "--using=" fails.
    const QString& argument = arguments[*index];
    if (argument.startsWith(option + QLatin1Char('='))) {
        *value = argument.mid(option.size() + 1);
    } else if (*index + 1 < arguments.size()) {
        *value = arguments[++*index];
    } else {
        return fail(error, QStringLiteral("%1 needs a value").arg(option));
    }
    return !value->isEmpty() || fail(error, QStringLiteral("%1 needs a value").arg(option));
}

// "--usingx" is no match, so it falls through to the unknown-option error.
bool isOption(const QString& argument, const QString& option)
{
    return argument == option || argument.startsWith(option + QLatin1Char('='));
}

bool readArguments(const QStringList& arguments, CCommandLine* line, QString* error)
{
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // After "--" every argument is a file, and a lone "-" is always a file.
        if (optionsEnded || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-"))
            line->files.append(argument);
        else if (argument == QLatin1String("--"))
            optionsEnded = true;
        else if (argument == QLatin1String("--help") || argument == QLatin1String("-h"))
            line->help = true;
        else if (argument == QLatin1String("--version"))
            line->version = true;
        else if (argument == QLatin1String("--headless"))
            line->headless = true;
        else if (argument == QLatin1String("--reinstall-defaults"))
            line->reinstallDefaults = true;
        else if (argument == QLatin1String("--process"))
            line->process = true;
        else if (isOption(argument, QStringLiteral("--using"))) {
            if (!optionValue(arguments, &i, QStringLiteral("--using"), &line->usingName, error))
                return false;
        } else if (isOption(argument, QStringLiteral("--settings"))) {
            if (!optionValue(arguments, &i, QStringLiteral("--settings"), &line->settingsPath, error))
                return false;
        } else if (isOption(argument, QStringLiteral("--import-legacy"))) {
            if (!optionValue(arguments, &i, QStringLiteral("--import-legacy"), &line->importLegacyFolder, error))
                return false;
        } else
            return fail(error, QStringLiteral("unknown option %1").arg(argument));
    }
    return true;
}

// The checks run in order and only the first failing reason is reported.
bool checkCombination(const CCommandLine& line, QString* error)
{
    if (!line.usingName.isEmpty() && !line.settingsPath.isEmpty())
        return fail(error, QStringLiteral("--using and --settings exclude each other"));
    if (!line.process && !(line.usingName.isEmpty() && line.settingsPath.isEmpty()))
        return fail(error, QStringLiteral("--using and --settings go with --process"));
    if (!line.usingName.isEmpty() && (line.usingName.contains(QLatin1Char('/')) ||
                                      line.usingName == QLatin1String(".") || line.usingName == QLatin1String("..")))
        return fail(error, QStringLiteral("--using takes the name of a settings document, not a path"));
    // --import-legacy cannot be combined with --process or with files.
    if (!line.importLegacyFolder.isEmpty() && (line.process || !line.files.isEmpty()))
        return fail(error, QStringLiteral("--import-legacy takes no files"));
    if (line.process && line.files.isEmpty())
        return fail(error, QStringLiteral("--process needs the PDF files to process"));
    return true;
}

} // namespace

std::optional<CCommandLine> CCommandLine::parse(const QStringList& arguments, const QString& workingFolder,
                                                QString* error)
{
    CCommandLine line;
    if (!readArguments(arguments, &line, error))
        return std::nullopt;
    // Help and version return before the checks, so "--help --using x" still prints the help.
    if (line.help || line.version)
        return line;
    if (!checkCombination(line, error))
        return std::nullopt;
    const QDir folder(workingFolder);
    // With working folder /home/a, "docs/../b.pdf" becomes "/home/a/b.pdf".
    for (QString& file : line.files)
        file = QDir::cleanPath(folder.absoluteFilePath(file));
    if (!line.settingsPath.isEmpty())
        line.settingsPath = QDir::cleanPath(folder.absoluteFilePath(line.settingsPath));
    if (!line.importLegacyFolder.isEmpty())
        line.importLegacyFolder = QDir::cleanPath(folder.absoluteFilePath(line.importLegacyFolder));
    // Measured after the paths were made absolute, because the request line carries the full
    // paths.
    if (line.request().toLine().size() > CScriptRequest::kMaxRequestBytes) {
        *error = QStringLiteral("too many files for one command");
        return std::nullopt;
    }
    return line;
}

const char* CCommandLine::usage()
{
    return "usage: vantrim [--headless] [--reinstall-defaults] [FILE...]\n"
           "       vantrim [--headless] --process [--using NAME | --settings FILE] PDF...\n"
           "       vantrim --import-legacy FOLDER\n"
           "       vantrim --help | --version\n"
           "\n"
           "  FILE...            open settings documents and process PDF files with the default settings\n"
           "  --process PDF...   process the PDF files and wait until all have ended\n"
           "  --using NAME       with the settings document NAME of the settings folder\n"
           "  --settings FILE    with the settings document FILE\n"
           "  --headless         no windows: a password is asked on the terminal, errors go to stderr\n"
           "  --reinstall-defaults  copy the default settings documents again\n"
           "  --import-legacy FOLDER  import the settings files (*.vnprcs) of Vantrim 2 from FOLDER\n"
           "  -h, --help         print this help\n"
           "  --version          print the version of Vantrim\n"
           "\n"
           "Exit status: 0 when every file was processed, 1 when not, 2 for a wrong use.\n";
}

CScriptRequest CCommandLine::request() const
{
    CScriptRequest request;
    // Without --process the files are opened rather than processed.
    request.command = process ? CScriptRequest::Command::Process : CScriptRequest::Command::Open;
    request.files = files;
    request.usingName = usingName;
    request.settingsPath = settingsPath;
    return request;
}
