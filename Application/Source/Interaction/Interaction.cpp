/*
 * Keeps a single process-wide set of interaction implementations in a function-local static.
 * CInteraction hands them out by reference and swaps them through its setters. Until something is
 * installed, questions, passwords and file choices get no answer, URLs and files go to xdg-open,
 * and errors go to the log. reset() rebuilds exactly these defaults.
 */
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/Foundation/FileNaming.h"

#include <QFileInfo>
#include <QProcess>
#include <QtDebug>

namespace {

// Answers every question as if the window had been closed.
class SilentAsker : public CAsker {
public:
    int ask(const CQuestion&) override { return kNoAnswer; }
};

class SilentPasswordPrompt : public CPasswordPrompt {
public:
    std::optional<QString> askPassword(const QString&) override { return std::nullopt; }
};

class SilentFileChooser : public CFileChooser {
public:
    QStringList choose(const CFileChoice&) override { return {}; }
};

// Built with the defaults already in place, so each accessor finds an object from the very first
// call.
struct Installed {
    std::shared_ptr<CAsker> asker;
    std::shared_ptr<CPasswordPrompt> passwordPrompt;
    std::shared_ptr<CFileChooser> fileChooser;
    std::shared_ptr<CUrlOpener> urlOpener;
    std::shared_ptr<CErrorPresenter> errorPresenter;

    Installed() { reset(); }
    void reset()
    {
        asker = std::make_shared<SilentAsker>();
        passwordPrompt = std::make_shared<SilentPasswordPrompt>();
        fileChooser = std::make_shared<SilentFileChooser>();
        urlOpener = std::make_shared<CSystemUrlOpener>();
        errorPresenter = std::make_shared<CLoggingErrorPresenter>();
    }
};

Installed& installed()
{
    // Created on first use and shared by every accessor and setter.
    static Installed implementations;
    return implementations;
}

template <typename T>
void replace(std::shared_ptr<T>& slot, std::shared_ptr<T> with)
{
    // A null replacement is ignored, so no slot is ever empty and the accessors dereference
    // without a check; reset() is the way back to the defaults.
    if (with)
        slot = std::move(with);
}

} // namespace

bool CUrlOpener::isOpenable(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    // Only http or https with a host passes; file and mailto URLs, and an http URL without a host,
    // are refused.
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

bool CSystemUrlOpener::open(const QUrl& url)
{
    if (!isOpenable(url))
        return false;
    // The result says whether xdg-open could be started, not whether anything was shown.
    return QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
}

bool CSystemUrlOpener::openFile(const QString& path)
{
    // Missing paths and directories give false before any process starts; the path is passed in
    // absolute form.
    if (!QFileInfo(path).isFile())
        return false;
    return QProcess::startDetached(QStringLiteral("xdg-open"), {QFileInfo(path).absoluteFilePath()});
}

void CLoggingErrorPresenter::presentError(const CError& error)
{
    // Messages name files: escaped, they can neither break the line nor send terminal escapes.
    qWarning("%s (%s %d)", CFileNaming::printable(error.localizedDescription()).constData(), qPrintable(error.domain()),
             error.code());
}

// Each accessor dereferences the current slot, which replace() and reset() keep non-null.
CAsker& CInteraction::asker() { return *installed().asker; }

CPasswordPrompt& CInteraction::passwordPrompt() { return *installed().passwordPrompt; }

CFileChooser& CInteraction::fileChooser() { return *installed().fileChooser; }

CUrlOpener& CInteraction::urlOpener() { return *installed().urlOpener; }

CErrorPresenter& CInteraction::errorPresenter() { return *installed().errorPresenter; }

void CInteraction::setAsker(std::shared_ptr<CAsker> asker) { replace(installed().asker, std::move(asker)); }

void CInteraction::setPasswordPrompt(std::shared_ptr<CPasswordPrompt> prompt)
{
    replace(installed().passwordPrompt, std::move(prompt));
}

void CInteraction::setFileChooser(std::shared_ptr<CFileChooser> chooser)
{
    replace(installed().fileChooser, std::move(chooser));
}

void CInteraction::setUrlOpener(std::shared_ptr<CUrlOpener> opener)
{
    replace(installed().urlOpener, std::move(opener));
}

void CInteraction::setErrorPresenter(std::shared_ptr<CErrorPresenter> presenter)
{
    replace(installed().errorPresenter, std::move(presenter));
}

// Makes new default objects, dropping whatever was installed.
void CInteraction::reset() { installed().reset(); }
