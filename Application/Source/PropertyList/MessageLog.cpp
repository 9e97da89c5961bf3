/*
 * Sends every Qt log message, formatted by qFormatLogMessage, to syslog with the process ID, and
 * echoes warnings, criticals and fatals to stderr too; installMessageLog() must run before the
 * messages it should catch.
 */
#include "Application/Source/PropertyList/MessageLog.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <syslog.h>

namespace {

int syslogPriority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return LOG_DEBUG;
    case QtInfoMsg:
        return LOG_INFO;
    case QtWarningMsg:
        return LOG_WARNING;
    case QtCriticalMsg:
        return LOG_ERR;
    case QtFatalMsg:
        return LOG_CRIT;
    }
    // Reached only for a message type outside the five handled above.
    return LOG_NOTICE;
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QByteArray text = qFormatLogMessage(type, context, message).toLocal8Bit();
    // Passing the text through "%s" keeps any "%" in a message from being read as a format
    // directive.
    syslog(syslogPriority(type), "%s", text.constData());
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    std::fprintf(stderr, "%s\n", text.constData());
    // Flushed at once so the line is visible even if a fatal message aborts the process right
    // after.
    std::fflush(stderr);
}

} // namespace

void installMessageLog()
{
    openlog(nullptr, LOG_PID, LOG_USER);
    qInstallMessageHandler(handleMessage);
}
