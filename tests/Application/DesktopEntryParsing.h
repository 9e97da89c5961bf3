// Reading desktop entries back as the desktop does, for the tests of files that write them.
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

// The arguments of a desktop entry's Exec value, as a launcher reads them.
inline QStringList parseExec(const QString& value)
{
    // The first pass undoes the desktop-entry string escapes: \n, \t, \r and \s become newline,
    // tab, return and space, and any other escaped character stands for itself, so "a\sb" becomes
    // "a b" before splitting; a lone backslash at the very end is kept as is.
    QString text;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const QChar next = value[++i];
            text += next == 'n'   ? QChar('\n')
                    : next == 't' ? QChar('\t')
                    : next == 'r' ? QChar('\r')
                    : next == 's' ? QChar(' ')
                                  : next;
        } else {
            text += value[i];
        }
    }
    // The second pass splits on unquoted spaces; inside double quotes a backslash escapes only ",
    // `, $ or another backslash.
    QStringList args;
    QString current;
    bool quoted = false, started = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == '\\' && i + 1 < text.size() && QString("\"`$\\").contains(text[i + 1]))
                current += text[++i];
            else if (c == '"')
                quoted = false;
            else
                current += c;
        } else if (c == '"') {
            // started records that an argument has begun even if it stays empty, so a bare ""
            // still yields one empty argument.
            quoted = started = true;
        } else if (c == ' ') {
            // A run of spaces yields no empty arguments because started is already false; "%%"
            // becomes "%" in each argument.
            if (started)
                args << current.replace("%%", "%");
            current.clear();
            started = false;
        } else {
            current += c;
            started = true;
        }
    }
    if (started)
        args << current.replace("%%", "%");
    return args;
}

inline QString execValue(const QString& desktopFile)
{
    QFile file(desktopFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("Exec="))
            return QString::fromUtf8(line.mid(5));
    }
    return {};
}
