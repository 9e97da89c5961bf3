// The job history: one entry per ended job, kept in an SQLite file.
#pragma once
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <optional>
#include <utility>

// One entry of the history. The URLs are stored as their fully encoded text.
class CLogEntry {
public:
    qint64 id = 0;
    QString inputUrl_, outputUrl_, settingsUrl_;
    std::optional<qint64> inputSize, outputSize;
    std::optional<QDateTime> startDate, finishDate;
    QString status;

    QUrl inputUrl() const { return QUrl(inputUrl_, QUrl::StrictMode); }
    QUrl outputUrl() const { return QUrl(outputUrl_, QUrl::StrictMode); }
    QUrl settingsUrl() const { return QUrl(settingsUrl_, QUrl::StrictMode); }
    void setInputUrl(const QUrl& url) { inputUrl_ = url.toString(QUrl::FullyEncoded); }
    void setOutputUrl(const QUrl& url) { outputUrl_ = url.toString(QUrl::FullyEncoded); }
    void setSettingsUrl(const QUrl& url) { settingsUrl_ = url.toString(QUrl::FullyEncoded); }
    // How much smaller the output is, in percent of the input; only for completed jobs with
    // both sizes and an input that is not empty.
    std::optional<double> shrunkPercentage() const;
    // An entry from a job's statistics ("inputUrl", "inputSize", "status", ...).
    static CLogEntry fromStatistics(const QVariantMap& statistics);
};

// Writes, reads and clears the history in "CompletedJobs.db" (table "LogEntry") of the
// application support folder, or in the file given. A store that cannot be opened is reported
// once (CInteraction's error presenter) and left as it is; the history then records nothing.
// Main thread only.
class CJobHistoryController : public QObject {
    Q_OBJECT
public:
    // The shared controller: the first one made, else one made on first use.
    static CJobHistoryController& instance();
    explicit CJobHistoryController(const QString& path = QString(), QObject* parent = nullptr);
    ~CJobHistoryController() override;

    const QString& path() const { return m_path; }
    // Adds an entry for a job's statistics; false when it could not be stored. The job's log
    // lines are kept with the entry while the application runs (the store keeps no logs), those
    // of the latest jobs as far as kKeptLogBytes reach.
    bool log(const QVariantMap& statistics, const QStringList& jobLog = {});
    // Every entry, oldest first.
    QList<CLogEntry> entries();
    // The log lines of an entry added while the application runs; nothing for older entries.
    std::optional<QStringList> logOfEntry(qint64 id) const;
    bool clear();
    // Whether the store is open (opening it on first use).
    bool isAvailable();

    static constexpr int kBusyTimeoutMs = 5000;
    static constexpr qint64 kKeptLogBytes = 16 * 1024 * 1024;

signals:
    // One entry was added (with its id).
    void entryAdded(const CLogEntry& entry);
    // The entries changed otherwise (cleared): whoever shows them reads them again.
    void entriesChanged();

private:
    bool open();
    void report(const QString& what, const QString& detail);
    QString m_path;
    QString m_connection;
    bool m_opened = false;
    bool m_unavailable = false;
    bool m_reported = false;
    void keepLog(qint64 id, const QStringList& lines);
    QHash<qint64, QStringList> m_logs;
    QList<std::pair<qint64, qint64>> m_logOrder; // (entry, bytes), oldest first
    qint64 m_logBytes = 0;
};
