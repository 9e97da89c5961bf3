#include "Application/Source/ApplicationWindows.h"

#include "Application/Source/AppKit/AlertAsker.h"
#include "Application/Source/AppKit/EasyPanel.h"
#include "Application/Source/ApplicationMenus.h"
#include "Application/Source/DebugController.h"
#include "Application/Source/DocumentListWindow.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/JobQueueWindow.h"
#include "Application/Source/SettingsDocument.h"
#include "Application/Source/VantrimController.h"
#include "Application/Source/ZederoPreferencesController.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The folder itself when it exists, else the nearest folder above it that does, else the home
// folder. The file dialogs read a path that names no folder as a folder and a file name: the
// missing folder's name would stand in the name box, and Return would look for that file.
QString existingFolder(const QString& folder)
{
    if (folder.isEmpty())
        return QDir::homePath();
    for (QString path = QDir::cleanPath(QDir(folder).absolutePath());; path = QFileInfo(path).path()) {
        if (QFileInfo(path).isDir())
            return path;
        if (QFileInfo(path).path() == path)
            return QDir::homePath();
    }
}

// Chooses files and folders with the platform's file dialogs; without a folder given they
// open in the home folder (not in the folder the program was started from), and with a folder
// that does not exist, in the nearest one above it.
class CDialogFileChooser : public CFileChooser {
public:
    QStringList choose(const CFileChoice& choice) override
    {
        QWidget* parent = QApplication::activeWindow();
        const QString filter = choice.nameFilters.join(QStringLiteral(";;"));
        const QString directory = existingFolder(choice.directory);
        switch (choice.mode) {
        case CFileChoice::Mode::OpenFolder: {
            const QString folder = QFileDialog::getExistingDirectory(parent, choice.title, directory);
            return folder.isEmpty() ? QStringList() : QStringList{folder};
        }
        case CFileChoice::Mode::Save: {
            const QString start = QDir(directory).filePath(choice.suggestedName);
            const QString file = QFileDialog::getSaveFileName(parent, choice.title, start, filter);
            return file.isEmpty() ? QStringList() : QStringList{file};
        }
        case CFileChoice::Mode::OpenFiles:
            if (choice.multiple)
                return QFileDialog::getOpenFileNames(parent, choice.title, directory, filter);
            const QString file = QFileDialog::getOpenFileName(parent, choice.title, directory, filter);
            return file.isEmpty() ? QStringList() : QStringList{file};
        }
        return {};
    }
};

// The windows that keep the application on screen: main windows and the preferences, not
// dialogs, panels, menus or tool tips.
bool isApplicationWindow(const QWidget* widget)
{
    return widget && widget->isWindow() && widget->windowType() == Qt::Window;
}

bool anyApplicationWindowVisible()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (isApplicationWindow(widget) && widget->isVisible())
            return true;
    return false;
}

// The about panel: the icon, name, version and copyright of the panel's parameters.
CEasyPanel* makeAboutPanel()
{
    auto* panel = new CEasyPanel;
    panel->setObjectName(QStringLiteral("outletAboutPanel"));
    panel->setWindowTitle(QObject::tr("About Vantrim"));
    auto* layout = new QVBoxLayout(panel);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    const auto label = [panel, layout](const char* name, int pointSizeDelta, bool bold) {
        auto* text = new QLabel(panel);
        text->setObjectName(QLatin1String(name));
        text->setAlignment(Qt::AlignHCenter);
        QFont font = text->font();
        font.setPointSize(font.pointSize() + pointSizeDelta);
        font.setBold(bold);
        text->setFont(font);
        layout->addWidget(text);
        return text;
    };
    auto* icon = new QLabel(panel);
    icon->setObjectName(QStringLiteral("applicationIcon"));
    icon->setAlignment(Qt::AlignHCenter);
    layout->addWidget(icon);
    QLabel* name = label("applicationName", 4, true);
    QLabel* version = label("applicationVersion", 0, false);
    QLabel* copyright = label("copyright", -1, false);
    // The labels show the panel's parameters.
    QObject::connect(panel->parameters(), &CKeyValueTree::valueChanged, panel, [=] {
        const CKeyValueTree& parameters = *panel->parameters();
        icon->setPixmap(QIcon(parameters.value(QStringLiteral("ApplicationIcon")).toString()).pixmap(128));
        name->setText(parameters.value(QStringLiteral("ApplicationName")).toString());
        version->setText(parameters.value(QStringLiteral("ApplicationVersion")).toString());
        copyright->setText(parameters.value(QStringLiteral("Copyright")).toString());
    });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, panel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, panel, &CEasyPanel::ok);
    layout->addWidget(buttons);
    return panel;
}

} // namespace

CApplicationWindowsInstallation::CApplicationWindowsInstallation()
{
    if (!CBetterDocumentController::sharedDocumentController())
        m_documents = CBetterDocumentController::install<CVantrimDocumentController>();
    CInteraction::setAsker(std::make_shared<CAlertAsker>());
    CInteraction::setErrorPresenter(std::make_shared<CAlertErrorPresenter>());
    CInteraction::setFileChooser(std::make_shared<CDialogFileChooser>());
    CInteraction::setPasswordPrompt(std::make_shared<CAskPasswordSheet>());
    m_menus = std::make_unique<CApplicationMenus>(*this);

    CApplicationWindows& windows = CVantrimController::windows();
    windows.installDebugMenu = [] { CDebugController::install(); };
    windows.showDocumentList = [] { CDocumentListWindowController::instance().makeKeyAndOrderFront(); };
    windows.showJobQueue = [] { CJobQueueWindowController::instance().showWindow(); };
    windows.showJobQueueUntilQuit = [] { CJobQueueWindowController::instance().showQuitNote(); };
    windows.openSettingsDocument = [](const QString& path) {
        CError error;
        auto* controller = CBetterDocumentController::sharedDocumentController();
        if (!controller->openDocumentWithContentsOfURL(QUrl::fromLocalFile(path), true, &error) && error.isError())
            CInteraction::errorPresenter().presentError(error);
    };
    windows.addDocument = [](const QString& path) {
        CDocumentListController::instance().addDocumentURL(QUrl::fromLocalFile(path));
    };
    windows.showAboutPanel = [this](const QVariantMap& parameters) { showAboutPanel(parameters); };

    // A job handed to the queue shows the queue window.
    CJobQueueController& queue = CJobQueueController::instance();
    auto count = std::make_shared<qsizetype>(queue.countOfActiveJobs());
    connect(&queue, &CJobQueueController::activeJobsChanged, this, [&queue, count] {
        if (queue.countOfActiveJobs() > *count)
            CJobQueueWindowController::instance().showWindow();
        *count = queue.countOfActiveJobs();
    });

    qApp->installEventFilter(this);
}

CApplicationWindowsInstallation::~CApplicationWindowsInstallation()
{
    qApp->removeEventFilter(this);
    CVantrimController::windows() = CApplicationWindows();
    CInteraction::reset();
    delete m_preferences.data();
    delete m_about.data();
    CDebugController::releaseInstance();
    // The documents and their windows go with the controller made here.
    delete m_documents.data();
    m_menus.reset();
}

void CApplicationWindowsInstallation::setController(CVantrimController* controller)
{
    m_controller = controller;
    m_menus->setController(controller);
}

void CApplicationWindowsInstallation::showAboutPanel(const QVariantMap& parameters)
{
    if (!m_about)
        m_about = makeAboutPanel();
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        m_about->parameters()->setValue(it.key(), it.value());
    m_about->adjustSize();
    if (const QScreen* screen = m_about->screen())
        m_about->move(screen->availableGeometry().center() - m_about->rect().center());
    m_about->open();
}

void CApplicationWindowsInstallation::showPreferences()
{
    if (!m_preferences)
        m_preferences = new CZederoPreferencesController(this);
    m_preferences->showWindow();
}

bool CApplicationWindowsInstallation::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if ((type == QEvent::Show || type == QEvent::Hide) && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (isApplicationWindow(widget)) {
            if (type == QEvent::Show) {
                m_windowShown = true;
            } else if (m_windowShown && !event->spontaneous()) {
                // A minimised window stays visible; a closed or hidden one does not.
                m_lastHidden = widget;
                if (!std::exchange(m_checkPending, true))
                    QTimer::singleShot(0, this, &CApplicationWindowsInstallation::checkForLastWindow);
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

void CApplicationWindowsInstallation::checkForLastWindow()
{
    m_checkPending = false;
    if (!m_controller || anyApplicationWindowVisible())
        return;
    // The queue window exists when it was the one that went.
    const bool queueWentLast = m_lastHidden && m_lastHidden == CJobQueueWindowController::instance().window();
    m_controller->lastWindowClosed(queueWentLast);
}

std::unique_ptr<CApplicationWindowsInstallation> installApplicationWindows()
{
    return std::make_unique<CApplicationWindowsInstallation>();
}
