/*
 * Walks a search's folders depth-first, in timer slices, collecting the files whose names match
 * the patterns. The constructor keeps only the scopes that are absolute after expansion, wires the
 * slice timer, and sets a 200 ms single-shot delay that every directory change restarts; it then
 * starts the first walk. rescan resets the walk and queues the scopes, scanSlice pops folders,
 * watches them and reads their entries, and finish sorts and publishes the list and emits
 * resultsChanged. m_results changes only in finish.
 */
#include "Application/Source/AvatarSearch.h"

#include "Application/Source/Foundation/Folders.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

#include <optional>

// The predicate is split on runs of whitespace, so " *.png  *.jpg " gives two patterns.
CAvatarSearch::CAvatarSearch(const QString& title, const QStringList& scopes, const QString& predicate, Limits limits,
                             QObject* parent)
    : QObject(parent), m_title(title),
      m_patterns(predicate.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)), m_limits(limits)
{
    for (const QString& scope : scopes) {
        const QString expanded = expandScope(scope);
        // Scopes still relative after expansion, such as "Pictures", are dropped.
        if (QDir::isAbsolutePath(expanded))
            m_scopes.append(QDir::cleanPath(expanded));
    }
    m_slice.setInterval(0);
    connect(&m_slice, &QTimer::timeout, this, &CAvatarSearch::scanSlice);
    m_rescanDelay.setSingleShot(true);
    m_rescanDelay.setInterval(200); // a copy of many files is one rescan
    connect(&m_rescanDelay, &QTimer::timeout, this, &CAvatarSearch::rescan);
    // Each change restarts the delay, so a burst of changes becomes one rescan 200 ms after the
    // last of them.
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, &m_rescanDelay, qOverload<>(&QTimer::start));
    rescan();
}

CAvatarSearch::~CAvatarSearch() = default;

// A prefix matches only on its own or before "/": "~/Pictures" with home /home/a becomes
// "/home/a/Pictures", while "~x/Pictures" is returned unchanged.
QString CAvatarSearch::expandScope(const QString& path)
{
    const auto expand = [&path](QLatin1String prefix, const QString& folder) -> std::optional<QString> {
        if (path == prefix)
            return folder;
        if (path.startsWith(prefix + QLatin1Char('/')))
            return folder + path.mid(prefix.size());
        return std::nullopt;
    };
    if (const auto home = expand(QLatin1String("~"), QDir::homePath()))
        return *home;
    if (const auto data = expand(QLatin1String("$XDG_DATA_HOME"), CFolders::dataHome()))
        return *data;
    return path;
}

void CAvatarSearch::rescan()
{
    m_found.clear();
    m_pending.clear();
    m_iterator.reset();
    if (!m_watcher.directories().isEmpty())
        m_watcher.removePaths(m_watcher.directories());
    // The scopes are pushed in reverse so that the first scope is popped first.
    for (auto it = m_scopes.crbegin(); it != m_scopes.crend(); ++it)
        m_pending.push_back({*it, 0});
    m_scanning = true;
    m_slice.start();
}

// Folders beyond maxWatched are walked but not watched, so changes in them start no rescan.
void CAvatarSearch::watch(const QString& folder)
{
    if (m_watcher.directories().size() < m_limits.maxWatched)
        m_watcher.addPath(folder);
}

// Reads up to entriesPerSlice entries, then yields to the main loop.
void CAvatarSearch::scanSlice()
{
    // Opening a folder and reading one entry each use up one unit of the budget.
    for (int budget = m_limits.entriesPerSlice; budget > 0; --budget) {
        // Checked before each step, so the list never grows past maxResults.
        if (m_found.size() >= m_limits.maxResults)
            return finish();
        if (!m_iterator || !m_iterator->hasNext()) {
            if (m_pending.empty())
                return finish();
            const Folder next = m_pending.back();
            m_pending.pop_back();
            const QFileInfo info(next.path);
            if (info.isSymLink() || !info.isDir())
                continue;
            watch(next.path);
            m_depth = next.depth;
            m_iterator = std::make_unique<QDirIterator>(next.path, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot |
                                                                       QDir::NoSymLinks | QDir::Readable);
            continue;
        }
        m_iterator->next();
        const QFileInfo entry = m_iterator->fileInfo();
        if (entry.isSymLink())
            continue;
        if (entry.isDir()) {
            // Scopes have depth 0; with maxDepth 6, folders down to depth 6 are read and no
            // deeper.
            if (m_depth < m_limits.maxDepth)
                m_pending.push_back({entry.filePath(), m_depth + 1});
        } else if (QDir::match(m_patterns, entry.fileName())) {
            m_found.append(entry.filePath());
        }
    }
}

void CAvatarSearch::finish()
{
    m_slice.stop();
    m_iterator.reset();
    m_pending.clear();
    m_scanning = false;
    m_found.sort();
    m_results = m_found;
    emit resultsChanged();
}
