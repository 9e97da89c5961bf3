// What the tests of the controller and the scripting commands share: a job queue that the
// test ends by hand, and a private home with its own user defaults.
#pragma once

#include "Application/Source/Foundation/UserDefaults.h"
#include "Application/Source/Interaction/ScriptedInteraction.h"
#include "Application/Source/Scripting/FileProcessor.h"
#include "Application/Source/VantrimController.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

// Queues jobs and ends them only when the test says so.
class FakeProcessor : public CFileProcessor {
public:
    struct Job {
        QString file;
        QString settings;
        bool scripted;
        EndHandler ended;
    };

    void process(const QStringList& files, const QString& settings, bool scripted, EndHandler ended) override
    {
        requests.append({files, settings});
        for (const QString& file : files)
            jobs.append({file, settings, scripted, ended});
    }
    int activeJobCount() const override { return int(jobs.size()); }
    bool hasScriptedJobs() const override
    {
        return std::any_of(jobs.begin(), jobs.end(), [](const Job& job) { return job.scripted; });
    }
    // The jobs end as cancelled at once, or, with cancelLater, when the test calls endAll().
    void deleteAllJobs() override
    {
        ++deleteAllCalls;
        if (!cancelLater)
            endAll(CJobEnd::Result::Cancelled);
    }

    void endNext(CJobEnd::Result result, const QString& error = QString())
    {
        const Job job = jobs.takeFirst();
        job.ended(CJobEnd{job.file, result, error, QString()});
        if (jobs.isEmpty())
            emit queueEmptied();
    }
    void endAll(CJobEnd::Result result)
    {
        while (!jobs.isEmpty())
            endNext(result);
    }

    QList<Job> jobs;
    QList<std::pair<QStringList, QString>> requests;
    int deleteAllCalls = 0;
    bool cancelLater = false;
};

// A private home (XDG folders set to it for the test's length), user defaults of its own
// with the crash catcher off, recorded errors and scripted answers.
class PrivateHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
            saved[variable] = qgetenv(variable);
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath("data")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath("config")));
        qputenv("XDG_STATE_HOME", QFile::encodeName(home.filePath("state")));
        defaults = std::make_unique<CUserDefaults>(home.filePath("config/defaults.conf"));
        defaults->setValue("DeactivateCrashReporter", true);
        errors = std::make_shared<CRecordingErrorPresenter>();
        asker = std::make_shared<CScriptedAsker>();
        CInteraction::setErrorPresenter(errors);
        CInteraction::setAsker(asker);
        CVantrimController::windows() = CApplicationWindows();
    }

    void TearDown() override
    {
        for (const auto& [variable, value] : saved) {
            if (value.isNull())
                qunsetenv(variable.c_str());
            else
                qputenv(variable.c_str(), value);
        }
        CInteraction::reset();
        CVantrimController::windows() = CApplicationWindows();
    }

    std::unique_ptr<CVantrimController> makeController()
    {
        return std::make_unique<CVantrimController>(processor, *defaults);
    }

    QTemporaryDir home;
    std::map<std::string, QByteArray> saved;
    std::unique_ptr<CUserDefaults> defaults;
    std::shared_ptr<CRecordingErrorPresenter> errors;
    std::shared_ptr<CScriptedAsker> asker;
    FakeProcessor processor;
};
