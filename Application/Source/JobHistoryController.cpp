/*
 * Records finished jobs in an SQLite table through a named Qt SQL connection, which open() opens
 * on first use. It turns statistics maps into CLogEntry rows and back, and keeps recent job logs
 * only in memory, within a byte budget. log() inserts a row, stores its log under the new id and
 * emits entryAdded; entries() reads every row in id order; clear() deletes them all and drops the
 * kept logs. The first controller constructed becomes the one instance() returns.
 */
#include "Application/Source/JobHistoryController.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <atomic>

#include "Application/Source/Foundation/Folders.h"
#include "Application/Source/Interaction/Interaction.h"

namespace {

// Set by the first controller constructed and cleared by its destructor.
CJobHistoryController* sharedController = nullptr;

// IF NOT EXISTS lets open() run this on a file that already has the table; AUTOINCREMENT ids only
// grow, so ORDER BY id is insertion order.
const char* const kCreateTable = "CREATE TABLE IF NOT EXISTS LogEntry ("
                                 "id INTEGER PRIMARY KEY AUTOINCREMENT, inputUrl_ TEXT, outputUrl_ TEXT, "
                                 "settingsUrl_ TEXT, inputSize INTEGER, outputSize INTEGER, startDate TEXT, "
                                 "finishDate TEXT, status TEXT)";

// Dates are kept as ISO 8601 texts in UTC with milliseconds, which sort as they compare.
QVariant dateValue(const std::optional<QDateTime>& date)
{
    // A null QVariant of type QString binds as SQL NULL rather than as an empty text.
    return date ? QVariant(date->toUTC().toString(Qt::ISODateWithMs)) : QVariant(QMetaType::fromType<QString>());
}

std::optional<QDateTime> readDate(const QVariant& value)
{
    if (value.isNull())
        return std::nullopt;
    // A stored text that does not parse gives nothing rather than an invalid date.
    QDateTime date = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!date.isValid())
        return std::nullopt;
    return date.toUTC();
}

QVariant sizeValue(const std::optional<qint64>& size)
{
    // Binds as SQL NULL when there is no size.
    return size ? QVariant(*size) : QVariant(QMetaType::fromType<qint64>());
}

std::optional<qint64> readSize(const QVariant& value)
{
    if (value.isNull())
        return std::nullopt;
    return value.toLongLong();
}

std::optional<qint64> statisticSize(const QVariantMap& statistics, const QString& key)
{
    const QVariant value = statistics.value(key);
    // An absent key gives nothing; a present value that is not a number becomes 0.
    if (!value.isValid())
        return std::nullopt;
    return value.toLongLong();
}

std::optional<QDateTime> statisticDate(const QVariantMap& statistics, const QString& key)
{
    const QVariant value = statistics.value(key);
    if (!value.isValid())
        return std::nullopt;
    // A present value that does not convert gives an invalid QDateTime, not nothing.
    return value.toDateTime();
}

} // namespace

std::optional<double> CLogEntry::shrunkPercentage() const
{
    // Input 200 and output 150 give (1 - 0.75) * 100 = 25; an output larger than the input gives a
    // negative value. Any other status, a missing size or an input of 0 or less gives nothing.
    if (status != QLatin1String("Completed") || !inputSize || !outputSize || *inputSize <= 0)
        return std::nullopt;
    return (1.0 - double(*outputSize) / double(*inputSize)) * 100.0;
}

CLogEntry CLogEntry::fromStatistics(const QVariantMap& statistics)
{
    CLogEntry entry;
    // A missing URL key leaves that field as a default-constructed entry has it.
    if (statistics.contains(QStringLiteral("inputUrl")))
        entry.setInputUrl(statistics.value(QStringLiteral("inputUrl")).toUrl());
    if (statistics.contains(QStringLiteral("outputUrl")))
        entry.setOutputUrl(statistics.value(QStringLiteral("outputUrl")).toUrl());
    if (statistics.contains(QStringLiteral("settingsUrl")))
        entry.setSettingsUrl(statistics.value(QStringLiteral("settingsUrl")).toUrl());
    entry.inputSize = statisticSize(statistics, QStringLiteral("inputSize"));
    entry.outputSize = statisticSize(statistics, QStringLiteral("outputSize"));
    entry.startDate = statisticDate(statistics, QStringLiteral("startDate"));
    entry.finishDate = statisticDate(statistics, QStringLiteral("finishDate"));
    // A missing status becomes an empty text, which log() stores as NULL.
    entry.status = statistics.value(QStringLiteral("status")).toString();
    return entry;
}

CJobHistoryController& CJobHistoryController::instance()
{
    // Creates a controller with the default path, parented to the application; its constructor
    // registers it as shared.
    if (!sharedController)
        new CJobHistoryController(QString(), QCoreApplication::instance());
    return *sharedController;
}

CJobHistoryController::CJobHistoryController(const QString& path, QObject* parent)
    : QObject(parent), m_path(path.isEmpty() ? CFolders::jobHistoryPath() : path)
{
    // Qt SQL connections are shared by name, so each controller gets its own: the first is
    // "CJobHistoryController-1", the second "-2".
    static std::atomic<int> serial{0};
    m_connection = QStringLiteral("CJobHistoryController-%1").arg(++serial);
    // Later controllers, such as ones made with another path, do not replace the shared one.
    if (!sharedController)
        sharedController = this;
}

CJobHistoryController::~CJobHistoryController()
{
    if (sharedController == this)
        sharedController = nullptr;
    // The temporary handle is destroyed before removeDatabase runs, as Qt requires for a
    // connection it removes.
    if (QSqlDatabase::contains(m_connection)) {
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

void CJobHistoryController::report(const QString& what, const QString& detail)
{
    // Code -1 in the application domain, with the text "<what> <path>: <detail>".
    CInteraction::errorPresenter().presentError(
        CError(kApplicationErrorDomain, -1, QStringLiteral("%1 %2: %3").arg(what, m_path, detail)));
}

// Opens the store on first use. A file that is no database (or cannot be opened) is reported
// once and never written.
bool CJobHistoryController::open()
{
    // Both flags stick: after one failure the store is never retried by this object, so the
    // failure is reported only once.
    if (m_opened)
        return true;
    if (m_unavailable)
        return false;
    CFolders::applicationSupportFolder();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(m_path);
    // SQLite waits up to kBusyTimeoutMs for a lock held by another connection before it fails.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    QSqlQuery query(db);
    // The table is created only once the open has succeeded, because || stops at the first
    // failure.
    if (!db.open() || !query.exec(QString::fromLatin1(kCreateTable))) {
        // When the file opened but the table could not be made, for example in a file that is no
        // database, the query's error explains why; otherwise the connection's error does.
        const QString detail = db.isOpen() ? query.lastError().text() : db.lastError().text();
        // The connection stays registered; the destructor removes it.
        db.close();
        m_unavailable = true;
        report(QStringLiteral("The job history could not be opened:"), detail);
        return false;
    }
    m_opened = true;
    return true;
}

bool CJobHistoryController::isAvailable() { return open(); }

bool CJobHistoryController::log(const QVariantMap& statistics, const QStringList& jobLog)
{
    if (!open())
        return false;
    CLogEntry entry = CLogEntry::fromStatistics(statistics);
    QSqlQuery query(QSqlDatabase::database(m_connection));
    query.prepare(QStringLiteral("INSERT INTO LogEntry (inputUrl_, outputUrl_, settingsUrl_, inputSize, outputSize, "
                                 "startDate, finishDate, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    // Empty texts are stored as NULL; entries() reads a NULL back as an empty text, so both
    // round-trip.
    const auto text = [](const QString& value) {
        return value.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(value);
    };
    query.addBindValue(text(entry.inputUrl_));
    query.addBindValue(text(entry.outputUrl_));
    query.addBindValue(text(entry.settingsUrl_));
    query.addBindValue(sizeValue(entry.inputSize));
    query.addBindValue(sizeValue(entry.outputSize));
    query.addBindValue(dateValue(entry.startDate));
    query.addBindValue(dateValue(entry.finishDate));
    query.addBindValue(text(entry.status));
    if (!query.exec()) {
        report(QStringLiteral("A job could not be recorded in the history"), query.lastError().text());
        return false;
    }
    // The new AUTOINCREMENT id keys the kept log and is set in the emitted entry.
    entry.id = query.lastInsertId().toLongLong();
    keepLog(entry.id, jobLog);
    // Dates read back as the store keeps them (UTC, milliseconds).
    entry.startDate = readDate(dateValue(entry.startDate));
    entry.finishDate = readDate(dateValue(entry.finishDate));
    emit entryAdded(entry);
    return true;
}

// The oldest logs go first when the kept ones would take more than kKeptLogBytes; the latest
// log is kept whatever its size.
void CJobHistoryController::keepLog(qint64 id, const QStringList& lines)
{
    // This is an estimate: 64 per log, plus 32 per line, plus 2 bytes per UTF-16 unit. Two lines
    // of 10 characters count 64 + 2 × (32 + 20) = 168.
    qint64 bytes = 64;
    for (const QString& line : lines)
        bytes += 32 + line.size() * qint64(sizeof(QChar));
    m_logs.insert(id, lines);
    m_logOrder.append({id, bytes});
    m_logBytes += bytes;
    // Eviction stops as soon as the total fits again.
    while (m_logBytes > kKeptLogBytes && m_logOrder.size() > 1) {
        const auto [oldest, size] = m_logOrder.takeFirst();
        m_logs.remove(oldest);
        m_logBytes -= size;
    }
}

std::optional<QStringList> CJobHistoryController::logOfEntry(qint64 id) const
{
    // Only entries logged by this object in this process and not yet evicted have a log; rows from
    // earlier runs give nothing.
    const auto found = m_logs.constFind(id);
    if (found == m_logs.cend())
        return std::nullopt;
    return *found;
}

QList<CLogEntry> CJobHistoryController::entries()
{
    QList<CLogEntry> list;
    if (!open())
        return list;
    QSqlQuery query(QSqlDatabase::database(m_connection));
    // A failed query gives an empty list without any report.
    if (!query.exec(QStringLiteral("SELECT id, inputUrl_, outputUrl_, settingsUrl_, inputSize, outputSize, startDate, "
                                   "finishDate, status FROM LogEntry ORDER BY id")))
        return list;
    while (query.next()) {
        CLogEntry entry;
        // Columns are read by position, in the order of the SELECT.
        entry.id = query.value(0).toLongLong();
        entry.inputUrl_ = query.value(1).toString();
        entry.outputUrl_ = query.value(2).toString();
        entry.settingsUrl_ = query.value(3).toString();
        entry.inputSize = readSize(query.value(4));
        entry.outputSize = readSize(query.value(5));
        entry.startDate = readDate(query.value(6));
        entry.finishDate = readDate(query.value(7));
        entry.status = query.value(8).toString();
        list.append(entry);
    }
    return list;
}

bool CJobHistoryController::clear()
{
    if (!open())
        return false;
    QSqlQuery query(QSqlDatabase::database(m_connection));
    // Counting first means that clearing an empty table succeeds without emitting entriesChanged.
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM LogEntry")) || !query.next()) {
        report(QStringLiteral("The job history could not be read"), query.lastError().text());
        return false;
    }
    if (query.value(0).toLongLong() == 0)
        return true;
    if (!query.exec(QStringLiteral("DELETE FROM LogEntry"))) {
        report(QStringLiteral("The job history could not be cleared"), query.lastError().text());
        return false;
    }
    // The kept logs are dropped only after the DELETE succeeded, so after a failure they still
    // match the rows.
    m_logs.clear();
    m_logOrder.clear();
    m_logBytes = 0;
    emit entriesChanged();
    return true;
}
