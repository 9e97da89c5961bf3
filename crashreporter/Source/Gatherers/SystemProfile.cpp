/*
 * Builds the system profile text from four sources: the uname fields, the allowlisted keys of the
 * os-release and meminfo files, and the allowlisted keys of lscpu's output run under the C locale.
 * Each file is read through CRegularFile, capped at kSystemSourceLimit bytes. allowedLines turns
 * raw bytes into "key: value" lines and keeps only the keys on the matching list. lscpu runs
 * first, so a missing, failing, slow or overlong lscpu gives nothing before any file is read,
 * while an unreadable file only contributes no lines.
 */
#include "crashreporter/Source/Gatherers/SystemProfile.h"

#include "crashreporter/Source/Toolkit/RegularFile.h"
#include "crashreporter/Source/Toolkit/ReportText.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>

#include <sys/utsname.h>

namespace {

// Each kept os-release line gets the prefix "OS ", so NAME becomes "OS NAME".
const QStringList kOsReleaseKeys{
    QStringLiteral("PRETTY_NAME"),     QStringLiteral("NAME"),    QStringLiteral("ID"),
    QStringLiteral("ID_LIKE"),         QStringLiteral("VERSION"), QStringLiteral("VERSION_ID"),
    QStringLiteral("VERSION_CODENAME")};
const QStringList kMeminfoKeys{QStringLiteral("MemTotal"), QStringLiteral("SwapTotal")};
// These are field names as lscpu prints them in the C locale; a key must equal the trimmed text
// before the first colon, so translated output would match none of them.
const QStringList kLscpuKeys{QStringLiteral("Architecture"),
                             QStringLiteral("CPU op-mode(s)"),
                             QStringLiteral("Byte Order"),
                             QStringLiteral("CPU(s)"),
                             QStringLiteral("Vendor ID"),
                             QStringLiteral("Model name"),
                             QStringLiteral("CPU family"),
                             QStringLiteral("Model"),
                             QStringLiteral("Stepping"),
                             QStringLiteral("Thread(s) per core"),
                             QStringLiteral("Core(s) per socket"),
                             QStringLiteral("Socket(s)"),
                             QStringLiteral("CPU max MHz"),
                             QStringLiteral("Hypervisor vendor"),
                             QStringLiteral("Virtualization type"),
                             QStringLiteral("L1d cache"),
                             QStringLiteral("L1i cache"),
                             QStringLiteral("L2 cache"),
                             QStringLiteral("L3 cache")};

// "key<separator>value" lines whose key is allowed, in the order of the source.
QStringList allowedLines(const QByteArray &source, QLatin1Char separator, const QStringList &keys,
                         const QString &prefix)
{
    // Example with separator '=' and prefix "OS ": the line NAME="Example Linux" splits at index
    // 4, the key NAME is allowed and the quotes are stripped, giving "OS NAME: Example Linux".
    QStringList lines;
    for (const QByteArray &raw : source.split('\n')) {
        const QString line = reportTextFromUtf8(raw);
        const qsizetype at = line.indexOf(separator);
        // -1 drops a line without the separator and 0 drops a line that starts with it, whose key
        // would be empty.
        if (at <= 0)
            continue;
        const QString key = line.left(at).trimmed();
        if (!keys.contains(key))
            continue;
        QString value = line.mid(at + 1).trimmed();
        // Only one pair of surrounding quotes is removed, and only when the value has at least two
        // characters; a lone '"' stays as it is and inner escapes are left untouched.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        lines << prefix + key + QStringLiteral(": ") + value;
    }
    return lines;
}

// Any owner is accepted and symbolic links are followed; a file that cannot be opened or read
// gives empty bytes, which allowedLines turns into no lines.
QByteArray smallFile(const QString &path)
{
    std::optional<CRegularFile> file =
        CRegularFile::open(path, CRegularFile::Owner::Anyone, CRegularFile::Links::Follow);
    if (!file)
        return {};
    return file->read(kSystemSourceLimit).value_or(QByteArray());
}

QStringList kernelLines()
{
    // When uname fails the profile still goes on, just without kernel lines.
    struct utsname names {};
    if (uname(&names) != 0)
        return {};
    // The node name is the host name and stays out.
    return {QStringLiteral("Kernel: ") + QString::fromUtf8(names.sysname),
            QStringLiteral("Kernel release: ") + QString::fromUtf8(names.release),
            QStringLiteral("Kernel version: ") + QString::fromUtf8(names.version),
            QStringLiteral("Machine: ") + QString::fromUtf8(names.machine)};
}

std::optional<QByteArray> lscpuOutput(const CSystemProfileSources &sources)
{
    // stdin comes from the null device and stderr goes to it, so only stdout is collected.
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Forces untranslated field names so they match kLscpuKeys.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(sources.lscpu, {});
    QDeadlineTimer deadline(sources.lscpuTimeout);
    QByteArray output;
    bool ended = false;
    // Waits in steps of at most 50 ms and drains stdout after each step; with the default 5000 ms
    // timeout that is about 100 steps at most. The loop ends when the process ends, the deadline
    // passes or the output has grown past the limit.
    while (!ended && !deadline.hasExpired() && output.size() <= kSystemSourceLimit) {
        ended = process.waitForFinished(int(std::min<qint64>(deadline.remainingTime(), 50)));
        output += process.readAllStandardOutput();
        // waitForFinished returns false at once for a process that never started, so the state
        // check ends the loop instead of spinning until the deadline.
        if (process.state() == QProcess::NotRunning)
            ended = true;
    }
    // On a timeout or an overlong output the child is killed and given up to one second to go away
    // before nothing is returned.
    if (!ended || output.size() > kSystemSourceLimit) {
        process.kill();
        process.waitForFinished(1000);
        return std::nullopt;
    }
    // Only a normal exit with code 0 counts as a success; a failed start counts as a failure too.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 ||
        process.error() == QProcess::FailedToStart)
        return std::nullopt;
    return output;
}

} // namespace

std::optional<QString> systemProfileText(const CSystemProfileSources &sources)
{
    const std::optional<QByteArray> lscpu = lscpuOutput(sources);
    if (!lscpu)
        return std::nullopt;
    // The lines come in this order: kernel, distribution, memory, processor.
    QStringList lines = kernelLines();
    lines << allowedLines(smallFile(sources.osRelease), QLatin1Char('='), kOsReleaseKeys, QStringLiteral("OS "));
    lines << allowedLines(smallFile(sources.meminfo), QLatin1Char(':'), kMeminfoKeys, QString());
    lines << allowedLines(*lscpu, QLatin1Char(':'), kLscpuKeys, QString());
    // The lines are joined with newlines and end with a final newline before reportText is
    // applied.
    return reportText(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}
