// What jobs of a killed process leave behind, and what a later start clears away.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "Application/Source/PDFProcessor/JobLeftovers.h"

namespace {

class JobLeftovers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QByteArray path(const char* name) const { return QFile::encodeName(dir.filePath(name)); }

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
    killed->addFolder(folder);
    makeFile(folder + "/input.pdf", "output of the engine");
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
    EXPECT_TRUE(exists(written));
    EXPECT_TRUE(exists(replaced));
    EXPECT_TRUE(exists(live));
    EXPECT_TRUE(exists(removedLater));
    EXPECT_EQ(removed.size(), 3);
    EXPECT_EQ(QDir(journals).entryList(QDir::Files).size(), 1) << "only the running process's journal is left";

    // A second start finds nothing more to do.
    EXPECT_TRUE(CJobLeftovers::removeLeftovers(journals).isEmpty());
    EXPECT_TRUE(exists(live));
}

} // namespace
