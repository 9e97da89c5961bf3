// One search of the icon chooser: image files under a few folders, kept up to date.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <vector>

class QDirIterator;

struct CAvatarSearchLimits {
    int maxDepth = 6;
    int maxResults = 500;
    int maxWatched = 256;
    int entriesPerSlice = 200;
};

// Walks its folders in short slices on the main loop, so that a large folder never
// blocks the window: symbolic links are not followed, folders deeper than maxDepth are
// not entered and at most maxResults files are found.  The folders walked are watched
// (at most maxWatched) and a change starts the walk again.
class CAvatarSearch : public QObject {
    Q_OBJECT
public:
    using Limits = CAvatarSearchLimits;

    // A pattern list such as "*.png *.jpg"; scopes may begin with "~" for the home folder or
    // "$XDG_DATA_HOME" for the user's data folder (~/.local/share when it is not set).
    CAvatarSearch(const QString& title, const QStringList& scopes, const QString& predicate, Limits limits = Limits(),
                  QObject* parent = nullptr);
    ~CAvatarSearch() override;

    QString title() const { return m_title; }
    QStringList scopes() const { return m_scopes; }
    QStringList patterns() const { return m_patterns; }
    // The files found by the last complete walk (or the walk going on), sorted by path.
    QStringList results() const { return m_results; }
    bool isScanning() const { return m_scanning; }

    // Starts the walk again from the start.
    void rescan();

    static QString expandScope(const QString& path);

signals:
    // A walk has ended; results() holds what it found.
    void resultsChanged();

private:
    struct Folder {
        QString path;
        int depth;
    };
    void scanSlice();
    void finish();
    void watch(const QString& folder);

    QString m_title;
    QStringList m_scopes;
    QStringList m_patterns;
    Limits m_limits;
    QStringList m_results;
    QStringList m_found;
    bool m_scanning = false;
    std::vector<Folder> m_pending;
    std::unique_ptr<QDirIterator> m_iterator;
    int m_depth = 0;
    QTimer m_slice;
    QTimer m_rescanDelay;
    QFileSystemWatcher m_watcher;
};
