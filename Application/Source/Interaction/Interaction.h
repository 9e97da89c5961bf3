// Everything that asks the user something or opens something, behind small interfaces.
#pragma once

#include "Application/Source/Foundation/Error.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

// A question with buttons, as an alert or a sheet asks it.
struct CQuestion {
    QString messageText;
    QString informativeText;
    QStringList buttons; // the first is the default
};

// The answer to a question is 1000 + the index of the button chosen (1000 the first,
// 1001 the second, ...); kNoAnswer when nothing was chosen (the window closed).
class CAsker {
public:
    static constexpr int kFirstButton = 1000;
    static constexpr int kNoAnswer = 0;
    virtual ~CAsker() = default;
    virtual int ask(const CQuestion& question) = 0;
};

// Asks for the password of a PDF file; nothing when the user cancels.
class CPasswordPrompt {
public:
    virtual ~CPasswordPrompt() = default;
    virtual std::optional<QString> askPassword(const QString& file) = 0;
};

// What a file chooser is asked for.
struct CFileChoice {
    enum class Mode { OpenFiles, OpenFolder, Save };
    Mode mode = Mode::OpenFiles;
    QString title;
    QString directory;
    QString suggestedName;   // Save
    QStringList nameFilters; // "PDF files (*.pdf)"
    bool multiple = false;   // OpenFiles
};

// Chooses files or a folder; an empty list when the user cancels.
class CFileChooser {
public:
    virtual ~CFileChooser() = default;
    virtual QStringList choose(const CFileChoice& choice) = 0;
};

// Opens web pages in the user's browser (only http and https URLs), and files of the
// application (its user guide) with the desktop's application for them.
class CUrlOpener {
public:
    virtual ~CUrlOpener() = default;
    virtual bool open(const QUrl& url) = 0;
    // false when the file does not exist.
    virtual bool openFile(const QString& path) = 0;
    static bool isOpenable(const QUrl& url);
};

// Opens URLs and files with xdg-open, started with an argument vector (no shell).
class CSystemUrlOpener : public CUrlOpener {
public:
    bool open(const QUrl& url) override;
    bool openFile(const QString& path) override;
};

class QWidget;

// Shows an error to the user.
class CErrorPresenter {
public:
    virtual ~CErrorPresenter() = default;
    virtual void presentError(const CError& error) = 0;
    // An error about what the window shows: on that window (window-modal) where there are
    // windows; presenters without windows show it as presentError() does.
    virtual void presentErrorModalForWindow(const CError& error, QWidget* window)
    {
        static_cast<void>(window);
        presentError(error);
    }
};

// Writes errors to the system log (Qt's message handler); the presenter of headless runs
// until a window-based one is installed.
class CLoggingErrorPresenter : public CErrorPresenter {
public:
    void presentError(const CError& error) override;
};

// The process-wide implementations, replaced by the windows (CAlert, the password sheet),
// by the terminal for headless runs and by tests.  Main thread only.  Until something is
// installed: questions are not answered (kNoAnswer), passwords and files not given, URLs
// opened with xdg-open and errors logged.
class CInteraction {
public:
    static CAsker& asker();
    static CPasswordPrompt& passwordPrompt();
    static CFileChooser& fileChooser();
    static CUrlOpener& urlOpener();
    static CErrorPresenter& errorPresenter();

    static void setAsker(std::shared_ptr<CAsker> asker);
    static void setPasswordPrompt(std::shared_ptr<CPasswordPrompt> prompt);
    static void setFileChooser(std::shared_ptr<CFileChooser> chooser);
    static void setUrlOpener(std::shared_ptr<CUrlOpener> opener);
    static void setErrorPresenter(std::shared_ptr<CErrorPresenter> presenter);
    // Back to the implementations above.
    static void reset();
};
