// What a job has on disk only while it runs, listed so that a later start can clear it away
// when the process was killed.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "Application/Source/PDFProcessor/MadeEntries.h"

// A running job holds files that must not outlive it: the empty file that keeps its output's
// name, the temporary folder of in-place saving and the copy that is renamed over the input.
// The job removes them when it ends; when the process is killed (kill -9, a crash, a power
// cut) they stay.  So each process lists them in a journal of its own,
// <folder>/<unique>.journal, which it keeps locked (flock) while it lists anything.  A later start
// (removeLeftovers()) reads the journals that nobody holds and removes what they list, but
// only what is still exactly as recorded: the same file or folder (device and inode), for an
// output placeholder still empty and unchanged since, for a folder still one of this user's, so
// a file that someone else put at the name meanwhile is never touched. A journal lists each
// path with the links of its folder resolved as they were when the job made it; the clean-up
// opens the folders on that path from the root without following any link, and looks at and
// removes the entry only through the folder so opened (removeMadeEntry()): a folder on the path
// that someone replaced with a link since leaves the entry alone. What is left alone is said in
// the log, and the journal goes all the same.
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
    // A private folder the job made, info its status now; removed later with its contents.
    void addFolder(const QByteArray& path, const struct stat& info);
    // The entry of path is gone (the job removed it, or it became the result).
    void remove(const QByteArray& path);

    // Removes what the journals in folder of processes that have ended list, and those
    // journals.  Answers the paths removed.
    static QStringList removeLeftovers(const QString& folder = defaultFolder());

private:
    struct Entry {
        QByteArray path;     // as the job gave it
        QByteArray recorded; // its folder's links resolved, as the journal lists it
        CMadeEntry made;
    };
    void add(const QByteArray& path, const CMadeEntry& made);
    bool openJournal();
    void writeJournal();

    std::mutex m_mutex;
    QString m_folder;
    QString m_journalPath;
    int m_fd = -1;
    bool m_failed = false; // no journal could be made: entries are kept in memory only
    std::vector<Entry> m_entries;
};
