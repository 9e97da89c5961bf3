#include "Application/Source/Scripting/Headless.h"

#include <QFile>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kMaxPasswordBytes = 1024;

// Reads one line from the descriptor; false at its end before a line end.
bool readLine(int fd, QByteArray* line)
{
    char c;
    ssize_t count;
    while ((count = ::read(fd, &c, 1)) == 1 && c != '\n') {
        if (line->size() < kMaxPasswordBytes)
            line->append(c);
    }
    return count == 1;
}

} // namespace

std::optional<QString> CTerminalPasswordPrompt::askPassword(const QString& file)
{
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return std::nullopt;
    const QByteArray prompt = "Password for " + QFile::encodeName(file) + ": ";
    [[maybe_unused]] ssize_t written = ::write(terminal, prompt.constData(), prompt.size());
    struct termios saved;
    const bool echoOff = ::tcgetattr(terminal, &saved) == 0;
    if (echoOff) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(terminal, TCSAFLUSH, &quiet);
    }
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
    std::fprintf(stderr, "vantrim: %s\n", error.localizedDescription().toLocal8Bit().constData());
    std::fflush(stderr);
}
