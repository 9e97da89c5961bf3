// What a job has on disk only while it runs, listed so that a later start can clear it away
// when the process was killed.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <mutex>
#include <vector>

// A running job holds files that must not outlive it: the empty file that keeps its output's
// name, the temporary folder of in-place saving and the copy that is renamed over the input.
// The job removes them when it ends; when the process is killed (kill -9, a crash, a power
// cut) they stay.  So each process lists them in a journal of its own,
// <folder>/<unique>.journal, which it keeps locked (flock) while it lists anything.  A later start
// (removeLeftovers()) reads the journals that nobody holds and removes what they list, but
// only what is still exactly as recorded: the same file (device and inode), and for an
// output placeholder still empty and unchanged since, so a file that someone else put at
// the name meanwhile is never touched; a folder only when it is still a folder of this user.
//
//   CJobLeftovers::process().addFile(path, info, true);   // the placeholder was made
//   ...
//   CJobLeftovers::process().remove(path);                // the job has ended
class CJobLeftovers {
public:
    // This process's journal in defaultFolder(), made when an entry comes and removed when the
    // last one goes.
    static CJobLeftovers& process();
    // <state>/Mirrat/Vantrim/Jobs.
    static QString defaultFolder();

    explicit CJobLeftovers(const QString& folder);
    ~CJobLeftovers();
    CJobLeftovers(const CJobLeftovers&) = delete;
    CJobLeftovers& operator=(const CJobLeftovers&) = delete;

    // A file the job made; info is its status now.  An empty placeholder is removed later only
    // when it is still empty and its status change time is still info's.
    void addFile(const QByteArray& path, const struct stat& info, bool emptyPlaceholder);
    // A private folder the job made, removed later with its contents.
    void addFolder(const QByteArray& path);
    // The entry of path is gone (the job removed it, or it became the result).
    void remove(const QByteArray& path);

    // Removes what the journals in folder of processes that have ended list, and those
    // journals.  Answers the paths removed.
    static QStringList removeLeftovers(const QString& folder = defaultFolder());

private:
    struct Entry {
        enum class Kind { File, Placeholder, Folder } kind;
        QByteArray path;
        dev_t device = 0;
        ino_t inode = 0;
        struct timespec changed = {};
    };
    void add(Entry entry);
    bool openJournal();
    void writeJournal();

    std::mutex m_mutex;
    QString m_folder;
    QString m_journalPath;
    int m_fd = -1;
    bool m_failed = false; // no journal could be made: entries are kept in memory only
    std::vector<Entry> m_entries;
};
