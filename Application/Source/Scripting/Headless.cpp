#include "Application/Source/Scripting/Headless.h"
#include "Application/Source/Foundation/FileNaming.h"
#include "Application/Source/QuitSignals.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kMaxPasswordBytes = 1024;
constexpr int kSignalCheckMs = 200;

// Waits for input on the descriptor; false when a quit signal came first. The signals'
// handlers restart a plain read, so the wait looks at them between short polls.
bool waitForInput(int fd)
{
    struct pollfd ready = {fd, POLLIN, 0};
    while (!CQuitSignals::hasArrived()) {
        if (::poll(&ready, 1, kSignalCheckMs) > 0)
            return true;
    }
    return false;
}

// Reads one line from the descriptor; false at its end before a line end, or on a quit signal.
bool readLine(int fd, QByteArray* line)
{
    char c;
    ssize_t count = 0;
    while (waitForInput(fd) && (count = ::read(fd, &c, 1)) == 1 && c != '\n') {
        if (line->size() < kMaxPasswordBytes)
            line->append(c);
    }
    return count == 1 && c == '\n';
}

} // namespace

std::optional<QString> CTerminalPasswordPrompt::askPassword(const QString& file)
{
    const int terminal = ::open(m_terminalPath.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return std::nullopt;
    // Echo goes off before the prompt shows: what is typed after it is never flushed.
    struct termios saved;
    const bool echoOff = ::tcgetattr(terminal, &saved) == 0;
    if (echoOff) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(terminal, TCSAFLUSH, &quiet);
    }
    const QByteArray prompt = "Password for " + CFileNaming::printable(file) + ": ";
    [[maybe_unused]] ssize_t written = ::write(terminal, prompt.constData(), prompt.size());
    QByteArray line;
    const bool answered = readLine(terminal, &line);
    if (echoOff)
        ::tcsetattr(terminal, TCSAFLUSH, &saved);
    written = ::write(terminal, "\n", 1);
    ::close(terminal);
    if (!answered)
        return std::nullopt;
    return QString::fromLocal8Bit(line);
}

void CStderrErrorPresenter::presentError(const CError& error)
{
    QString text = error.localizedDescription();
    const QString suggestion = error.userInfo().value(QStringLiteral("recoverySuggestion")).toString();
    if (!suggestion.isEmpty())
        text += QLatin1Char(' ') + suggestion;
    std::fprintf(stderr, "vantrim: %s\n", CFileNaming::printable(text).constData());
    std::fflush(stderr);
}
