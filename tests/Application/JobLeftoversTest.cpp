// What jobs of a killed process leave behind, and what a later start clears away.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <utility>

#include "Application/Source/PDFProcessor/MadeEntries.h"
#include "Application/Source/PDFProcessor/JobLeftovers.h"

namespace {

class JobLeftovers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QByteArray path(const char* name) const { return QFile::encodeName(dir.filePath(name)); }
    // The path without links (the temporary folder's own path may have some).
    QString realPath(const char* name) const { return QFileInfo(dir.path()).canonicalFilePath() + '/' + name; }

    // Makes a file as a job makes it and answers its status.
    struct stat makeFile(const QByteArray& name, const QByteArray& contents = QByteArray())
    {
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, contents.constData(), size_t(contents.size())), contents.size());
        struct stat info {};
        ::fstat(fd, &info);
        ::close(fd);
        return info;
    }

    static bool exists(const QByteArray& name)
    {
        struct stat info;
        return ::lstat(name.constData(), &info) == 0;
    }

    static QByteArray contents(const QByteArray& name)
    {
        QFile file(QFile::decodeName(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    }

    static struct stat status(const QByteArray& name)
    {
        struct stat info {};
        EXPECT_EQ(::lstat(name.constData(), &info), 0);
        return info;
    }

    QTemporaryDir dir;
    QString journals = dir.filePath("journals");
};

TEST_F(JobLeftovers, WhatAnEndedProcessLeftGoesAndOnlyThat)
{
    // The process that was killed: its journal stays, unlocked, when the object goes.
    auto killed = std::make_unique<CJobLeftovers>(journals);
    const QByteArray held = path("held (shrunk).pdf"), written = path("written (shrunk).pdf"),
                     replaced = path("replaced (shrunk).pdf"), copy = path(".input.pdf.Ab12Cd"),
                     folder = path("8E1B-TEMPORARY");
    killed->addFile(held, makeFile(held), true);
    killed->addFile(written, makeFile(written), true);
    killed->addFile(replaced, makeFile(replaced), true);
    killed->addFile(copy, makeFile(copy, "half a copy"), false);
    ASSERT_EQ(::mkdir(folder.constData(), 0700), 0);
    killed->addFolder(folder, status(folder));
    makeFile(folder + "/input.pdf", "output of the engine");
    // Named through a link to its folder: listed by where the link led.
    ASSERT_EQ(::mkdir(path("real").constData(), 0700), 0);
    ASSERT_EQ(::symlink("real", path("via").constData()), 0);
    const QByteArray linked = path("via/linked (shrunk).pdf");
    killed->addFile(linked, makeFile(linked), true);
    const QByteArray removedLater = path("removed later.pdf");
    killed->addFile(removedLater, makeFile(removedLater), true);
    killed->remove(removedLater); // the job gave it back itself: not listed any more

    // Meanwhile someone wrote into one placeholder and put another file at another's name.
    const int fd = ::open(written.constData(), O_WRONLY);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    const QByteArray aside = path("replaced, moved aside");
    ASSERT_EQ(::rename(replaced.constData(), aside.constData()), 0); // kept, so its inode is not reused
    makeFile(replaced);

    // A process still running keeps its journal locked: what it lists stays.
    CJobLeftovers running(journals);
    const QByteArray live = path("live (shrunk).pdf");
    running.addFile(live, makeFile(live), true);
    killed.reset();

    const QStringList removed = CJobLeftovers::removeLeftovers(journals);
    EXPECT_FALSE(exists(held));
    EXPECT_FALSE(exists(copy));
    EXPECT_FALSE(exists(folder));
    EXPECT_FALSE(exists(path("real/linked (shrunk).pdf")));
    EXPECT_TRUE(exists(path("via")));
    EXPECT_TRUE(exists(written));
    EXPECT_TRUE(exists(replaced));
    EXPECT_TRUE(exists(live));
    EXPECT_TRUE(exists(removedLater));
    EXPECT_EQ(removed.size(), 4);
    EXPECT_EQ(QDir(journals).entryList(QDir::Files).size(), 1) << "only the running process's journal is left";

    // A second start finds nothing more to do.
    EXPECT_TRUE(CJobLeftovers::removeLeftovers(journals).isEmpty());
    EXPECT_TRUE(exists(live));
}

// The clean-up opens the folders on a path from the root without following a link: by the
// kernel's resolution, and name after name where the kernel has none.
TEST_F(JobLeftovers, FoldersOpenOnlyWithoutLinks)
{
    ASSERT_EQ(::mkdir(path("real").constData(), 0700), 0);
    ASSERT_EQ(::mkdir(path("real/inner").constData(), 0700), 0);
    ASSERT_EQ(::symlink("real", path("via").constData()), 0);
    makeFile(path("real/file"));
    const auto real = [&](const char* name) { return QFile::encodeName(realPath(name)); };
    const struct {
        QByteArray path;
        bool opens;
    } cases[] = {
        {real("real/inner"), true},    {real("real/inner/"), true}, {real("via/inner"), false},
        {real("via"), false},          {real("real/file"), false},  {real("real/../real/inner"), false},
        {real("real/./inner"), false}, {"real/inner", false},
    };
    for (const CFolderResolution resolution : {CFolderResolution::Kernel, CFolderResolution::Stepwise})
        for (const auto& c : cases) {
            const int folder = openFolderWithoutLinks(c.path, resolution);
            EXPECT_EQ(folder >= 0, c.opens) << c.path.constData() << " resolved " << int(resolution);
            if (folder < 0)
                continue;
            struct stat opened {};
            EXPECT_EQ(::fstat(folder, &opened), 0);
            EXPECT_EQ(opened.st_ino, status(c.path).st_ino) << c.path.constData();
            ::close(folder);
        }
}

// What a killed job leaves, made in a test as the job makes it.
enum class Made { Placeholder, Copy, Folder };

// A killed job's leftover in a folder of another user's ("in"), and a file or folder of the same
// name in a folder of the job's own user ("theirs") that the other user can link to.
class LeftoverInAnotherUsersFolder : public JobLeftovers {
protected:
    void makeLeftover(Made made)
    {
        ASSERT_EQ(::mkdir(path("in").constData(), 0755), 0);
        ASSERT_EQ(::mkdir(path("theirs").constData(), 0700), 0);
        CJobLeftovers killed(journals);
        if (made == Made::Folder) {
            ASSERT_EQ(::mkdir(left.constData(), 0700), 0);
            makeFile(left + "/input.pdf", "output of the engine");
            killed.addFolder(left, status(left));
            ASSERT_EQ(::mkdir(path("theirs/leftover").constData(), 0700), 0);
            theirs = path("theirs/leftover/input.pdf");
        } else {
            killed.addFile(left, makeFile(left, made == Made::Copy ? "half a copy" : ""), made == Made::Placeholder);
        }
        makeFile(theirs, "their own file");
    } // the killed job's journal stays, unlocked

    // The other user exchanges "in" for a link to "theirs"; the leftover stays in the moved folder.
    void exchangeFolderForLink()
    {
        ASSERT_EQ(::rename(path("in").constData(), path("moved").constData()), 0);
        ASSERT_EQ(::symlink(path("theirs").constData(), path("in").constData()), 0);
    }

    bool theirsIntact() const { return contents(theirs) == "their own file"; }

    const QByteArray left = path("in/leftover");
    QByteArray theirs = path("theirs/leftover");
};

// The clean-up held after it has looked at the leftover, and let go again.
class HeldCleanUp {
public:
    explicit HeldCleanUp(const QString& fifo) : m_fifo(QFile::encodeName(fifo))
    {
        EXPECT_EQ(::mkfifo(m_fifo.constData(), 0600), 0);
        qputenv("VANTRIM_TEST_LEFTOVERS_HOLD", m_fifo);
    }
    ~HeldCleanUp()
    {
        release();
        if (m_cleanUp.joinable())
            m_cleanUp.join();
        qunsetenv("VANTRIM_TEST_LEFTOVERS_HOLD");
    }

    void start(const QString& journals)
    {
        m_cleanUp = std::thread([this, journals] { m_removed = CJobLeftovers::removeLeftovers(journals); });
    }
    // Opening the FIFO for writing succeeds once the clean-up waits there (a hang guard only).
    bool waitUntilHeld()
    {
        return QTest::qWaitFor(
            [&] { return (m_writer = ::open(m_fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 60000);
    }
    void release()
    {
        if (m_writer >= 0)
            ::close(std::exchange(m_writer, -1));
    }
    QStringList finish()
    {
        release();
        m_cleanUp.join();
        return m_removed;
    }

private:
    QByteArray m_fifo;
    int m_writer = -1;
    std::thread m_cleanUp;
    QStringList m_removed;
};

struct Leftover {
    const char* name;
    Made made;
};

void PrintTo(const Leftover& leftover, std::ostream* out) { *out << leftover.name; }

class LeftoverExchanged : public LeftoverInAnotherUsersFolder, public ::testing::WithParamInterface<Leftover> {};

// Between the look and the removal the other user puts a link to the job user's folder in place of
// their own: what the clean-up removes is what it looked at, in the folder it looked in.
TEST_P(LeftoverExchanged, ForALinkWhileTheCleanUpHoldsLeavesTheLinksTargetAlone)
{
    makeLeftover(GetParam().made);
    HeldCleanUp cleanUp(dir.filePath("hold"));
    cleanUp.start(journals);
    ASSERT_TRUE(cleanUp.waitUntilHeld());
    exchangeFolderForLink();
    const QStringList removed = cleanUp.finish();

    EXPECT_TRUE(theirsIntact());
    EXPECT_FALSE(exists(path("moved/leftover")));
    EXPECT_EQ(removed, QStringList{realPath("in/leftover")});
    EXPECT_TRUE(QDir(journals).entryList(QDir::Files).isEmpty());
}

const Leftover kLeftovers[] = {
    {"OutputPlaceholder", Made::Placeholder},
    {"InPlaceCopy", Made::Copy},
    {"TemporaryFolder", Made::Folder},
};

INSTANTIATE_TEST_SUITE_P(Kinds, LeftoverExchanged, ::testing::ValuesIn(kLeftovers),
                         [](const auto& info) { return std::string(info.param.name); });

// Collects what the code under test writes to the log.
class LogCapture {
public:
    LogCapture() : m_previous(qInstallMessageHandler(&LogCapture::handler)) { lines().clear(); }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    static QStringList& lines()
    {
        static QStringList collected;
        return collected;
    }

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& message) { lines().append(message); }
    QtMessageHandler m_previous;
};

struct Changed {
    const char* name;
    Made made;
    bool replacedByLink; // else the leftover itself was replaced by another of the same kind
};

void PrintTo(const Changed& change, std::ostream* out) { *out << change.name; }

class LeftoverNoLongerThere : public LeftoverInAnotherUsersFolder, public ::testing::WithParamInterface<Changed> {};

// A path that no longer leads to what the killed job made, because a folder on it is now a link or
// the thing at its end was replaced, is left alone, said in the log and dropped from the journal.
TEST_P(LeftoverNoLongerThere, IsLeftAloneSaidAndDropped)
{
    const Changed change = GetParam();
    makeLeftover(change.made);
    QByteArray kept = theirs, aside = path("moved/leftover");
    if (change.replacedByLink) {
        exchangeFolderForLink();
    } else { // moved aside, so that the new one cannot get its inode number
        aside = path("in/aside");
        ASSERT_EQ(::rename(left.constData(), aside.constData()), 0);
        ASSERT_EQ(::mkdir(left.constData(), 0700), 0);
        kept = left;
    }

    LogCapture log;
    EXPECT_TRUE(CJobLeftovers::removeLeftovers(journals).isEmpty());
    EXPECT_TRUE(exists(kept));
    EXPECT_TRUE(theirsIntact());
    EXPECT_TRUE(exists(aside));
    ASSERT_EQ(log.lines().size(), 1) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.lines().first().contains(realPath("in/leftover"))) << log.lines().first().toStdString();
    EXPECT_TRUE(QDir(journals).entryList(QDir::Files).isEmpty());
}

const Changed kChanges[] = {
    {"PlaceholderBehindALink", Made::Placeholder, true},
    {"CopyBehindALink", Made::Copy, true},
    {"FolderBehindALink", Made::Folder, true},
    {"FolderReplaced", Made::Folder, false},
};

INSTANTIATE_TEST_SUITE_P(Changes, LeftoverNoLongerThere, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
