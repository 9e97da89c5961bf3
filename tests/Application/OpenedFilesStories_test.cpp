// Files the user hands to the application and what it tells about them: settings files opened
// from a folder, droplets, and the messages of failures (which file, and why in the user's
// words). Window stories run through the program's own start-up (AppStartup) with its timers
// and folder watcher; the headless ones run the built program.
#include "tests/Application/AppStartup.h"
#include "tests/Application/ModalRun.h"
#include "tests/common/PdfBuilder.h"

#include "Application/Source/AvatarController.h"
#include "Application/Source/Droplet.h"
#include "Application/Source/Foundation/KeyValueTree.h"
#include "Application/Source/PropertyList/SafeFile.h"
#include "Application/Source/ZederoDocumentModel.h"

#include <QDirIterator>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QTableView>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kList = QStringLiteral("Vantrim Settings");
constexpr int kJobLimitMs = 180000;

// The first lines of the list's rows (document names), as the list shows them.
QStringList rowNames(QWidget* list)
{
    QStringList names;
    auto* table = list ? list->findChild<QTableView*>() : nullptr;
    for (int row = 0; table && row < table->model()->rowCount(); ++row)
        names.append(
            table->model()->index(row, 0).data().toString().section(QLatin1Char('\n'), 0, 0).section(" (", 0, 0));
    names.sort();
    return names;
}

// Types the path into the file dialog that shows next and accepts it.
void whenFileDialogShows(const QString& path)
{
    whenModalShows([path](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog)
            return;
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        name->setText(path);
        QTest::keyClick(name, Qt::Key_Return);
    });
}

// The shipped settings with the values laid over them, in the settings file format.
QByteArray settingsWith(const QVariantMap& values)
{
    CKeyValueTree tree(CZederoDocumentModel::templateSettings());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        tree.setValue(it.key(), it.value());
    CZederoDocumentModel model;
    model.setSettings(tree.values());
    return model.dataOfType(QString(), nullptr);
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ---- settings files opened from a folder ----

TEST(OpenedFilesStory, FileOpenMovesSettingsFilesOfEitherCaseAndLeavesADamagedOneWhereItIs)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Email")});
    app.start();
    const QString folder = app.home() + QStringLiteral("/Mail");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray good = readAll(app.settingsPath(QStringLiteral("Email")));
    ASSERT_FALSE(good.isEmpty());

    const struct {
        QString file;
        QByteArray bytes;
        bool readable;
    } cases[] = {
        {QStringLiteral("Lower.vantrim4"), good, true},
        {QStringLiteral("Upper.VANTRIM4"), good, true},
        {QStringLiteral("Broken.vantrim4"), good.left(good.size() / 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        const QString source = folder + QLatin1Char('/') + c.file;
        const QString moved = AppStartup::settingsFolder() + QLatin1Char('/') + c.file;
        const QString name = QFileInfo(c.file).completeBaseName();
        ASSERT_TRUE(writeFileSafely(source, c.bytes));
        whenFileDialogShows(source);
        ASSERT_TRUE(app.chooseMenuItem(app.window(kList), QStringLiteral("File"), QStringLiteral("Open...")));
        app.settle();
        if (c.readable) {
            // Moved into the settings folder, open in its window and in the list.
            EXPECT_FALSE(QFileInfo::exists(source));
            EXPECT_EQ(readAll(moved), c.bytes);
            EXPECT_TRUE(app.window(name)) << AppStartup::visibleWindowTitles().join(", ").toStdString();
            EXPECT_TRUE(rowNames(app.window(kList)).contains(name));
            EXPECT_FALSE(AppStartup::alert());
            continue;
        }
        // Left where it is; the alert names the file and says why.
        CAlert* alert = AppStartup::alert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->windowTitle().toStdString(), c.file.toStdString());
        EXPECT_TRUE(alert->messageText().contains(source)) << alert->messageText().toStdString();
        EXPECT_TRUE(alert->messageText().contains(QStringLiteral("cannot be read")))
            << alert->messageText().toStdString();
        EXPECT_TRUE(AppStartup::answerAlert(QStringLiteral("OK")));
        app.settle();
        EXPECT_EQ(readAll(source), c.bytes);
        EXPECT_FALSE(QFileInfo::exists(moved));
        EXPECT_FALSE(app.window(name));
    }
    // Every row is a document that opens: no blank row for the damaged file.
    EXPECT_EQ(rowNames(app.window(kList)).join(", ").toStdString(), "Email, Lower, Upper");
}

// ---- what failures say ----

TEST(OpenedFilesStory, TheFailureAlertHasTheFailedFilesNameAsItsTitle)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Email")});
    app.start();
    const QString pdf = app.home() + QStringLiteral("/Scan 7.pdf");
    ASSERT_TRUE(writeFileSafely(pdf, "%PDF-1.4\nno objects here\n"));
    whenFileDialogShows(pdf);
    ASSERT_TRUE(app.chooseMenuItem(app.window(kList), QStringLiteral("File"), QStringLiteral("Open...")));
    ASSERT_TRUE(QTest::qWaitFor([] { return AppStartup::alert() != nullptr; }, kJobLimitMs));
    CAlert* alert = AppStartup::alert();
    EXPECT_EQ(alert->windowTitle().toStdString(), "Scan 7.pdf");
    // The engine's reason stays the message.
    EXPECT_TRUE(alert->messageText().startsWith(QStringLiteral("Error: PDF can't be opened: ")))
        << alert->messageText().toStdString();
    EXPECT_TRUE(alert->messageText().endsWith(QStringLiteral("damaged beyond repair")))
        << alert->messageText().toStdString();
    EXPECT_TRUE(AppStartup::answerAlert(QStringLiteral("OK")));
}

// Email's settings window on its Appearance page, with the icon chooser and its Choose button;
// nulls when they do not show.
struct IconChooserPage {
    QWidget* window = nullptr;
    CAvatarController* chooser = nullptr;
    QPushButton* choose = nullptr;
};

IconChooserPage openIconChooser(AppStartup& app)
{
    IconChooserPage page;
    QWidget* list = app.window(kList);
    if (!app.selectRow(list, QStringLiteral("Email")) || !app.clickToolButton(list, QStringLiteral("Edit")))
        return page;
    app.settle();
    page.window = app.window(QStringLiteral("Email"));
    if (!page.window || !clickBreadcrumb(page.window, QStringLiteral("Appearance")))
        return page;
    app.settle(300);
    page.chooser = page.window->findChild<CAvatarController*>(QStringLiteral("outletAvatarController"));
    for (QPushButton* button : page.chooser ? page.chooser->findChildren<QPushButton*>() : QList<QPushButton*>())
        if (button->isVisible())
            page.choose = button;
    return page;
}

TEST(OpenedFilesStory, TheIconChoosersFileDialogOpensInPicturesWithAnEmptyName)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Email")});
    app.start();
    const IconChooserPage page = openIconChooser(app);
    ASSERT_TRUE(page.choose);
    const QString pictures = app.home() + QStringLiteral("/Pictures");
    const struct {
        bool picturesExist;
        QString opensIn;
    } cases[] = {
        {true, pictures},
        // No folder is made for it: the dialog opens in the home folder, its name box empty.
        {false, app.home()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picturesExist ? "with Pictures" : "without Pictures");
        ASSERT_TRUE(c.picturesExist ? QDir().mkpath(pictures) : QDir(pictures).removeRecursively());
        QString openedIn;
        QString name = QStringLiteral("(no dialog)");
        whenModalShows([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            if (!dialog)
                return;
            openedIn = dialog->directory().absolutePath();
            name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
            dialog->reject();
        });
        ASSERT_TRUE(AppStartup::activate(page.window));
        AppStartup::click(page.choose);
        app.settle(300);
        EXPECT_EQ(openedIn, QDir(c.opensIn).absolutePath());
        EXPECT_EQ(name, QString());
        EXPECT_EQ(QFileInfo::exists(pictures), c.picturesExist);
    }
}

TEST(OpenedFilesStory, TheIconChooserSaysWhichFileItCannotReadAndWhy)
{
    AppStartup app;
    app.installSettings({QStringLiteral("Email")});
    app.start();
    const IconChooserPage page = openIconChooser(app);
    ASSERT_TRUE(page.choose);
    QWidget* email = page.window;
    CAvatarController* chooser = page.chooser;
    QPushButton* choose = page.choose;
    const QImage before = chooser->image();

    const QString broken = app.home() + QStringLiteral("/Pictures/Logo.png");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(broken).path()));
    ASSERT_TRUE(writeFileSafely(broken, "not an image"));
    whenFileDialogShows(broken);
    ASSERT_TRUE(AppStartup::activate(email));
    AppStartup::click(choose);
    app.settle(300);
    CAlert* alert = AppStartup::alert();
    ASSERT_TRUE(alert) << "the chooser kept its image without a word";
    // On the settings window, whatever window the file dialog left active.
    ASSERT_TRUE(alert->parentWidget());
    EXPECT_EQ(alert->parentWidget()->window(), email);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->windowTitle().toStdString(), "Logo.png");
    const QString message = alert->messageText();
    EXPECT_TRUE(message.contains(QStringLiteral("\"Logo.png\""))) << message.toStdString();
    EXPECT_FALSE(message.section(QStringLiteral(": "), 1).trimmed().isEmpty()) << "a reason: " << message.toStdString();
    EXPECT_TRUE(AppStartup::answerAlert(QStringLiteral("OK")));
    app.settle(300);
    EXPECT_EQ(QApplication::activeWindow(), email) << "the focus stays on the settings window";
    EXPECT_EQ(chooser->image(), before);
}

// The built program, headless, in a home of its own: what it prints for a file that fails.
class HeadlessFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        environment = QProcessEnvironment::systemEnvironment();
        for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"})
            environment.remove(variable);
        environment.insert("HOME", home.path());
        environment.insert("XDG_DATA_HOME", home.filePath("data"));
        environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
        environment.insert("XDG_STATE_HOME", home.filePath("state"));
    }

    // The program's standard error for --process with the settings file on the input.
    QString failure(const QString& settings, const QString& input)
    {
        QProcess vantrim;
        vantrim.setProcessEnvironment(environment);
        vantrim.setWorkingDirectory(home.path());
        vantrim.start(CBundle::mainBundle().executablesPath() + "/vantrim",
                      {"--headless", "--process", "--settings", settings, input});
        EXPECT_TRUE(vantrim.waitForFinished(kJobLimitMs));
        EXPECT_EQ(vantrim.exitCode(), 1);
        return QString::fromLocal8Bit(vantrim.readAllStandardError());
    }

    QTemporaryDir home;
    QProcessEnvironment environment;
};

TEST_F(HeadlessFailure, SettingsFilesFailWithTheReasonInTheUsersWords)
{
    const QString input = home.filePath("in.pdf");
    testpdf::PdfBuilder builder;
    builder.addPage("0 0 m 10 10 l S\n");
    ASSERT_TRUE(writeFileSafely(input, QByteArray::fromStdString(builder.build())));
    const QVariantMap advanced{{"mode", "advanced"}};
    // /proc/sys is a folder in which creating a file fails with "No such file or directory".
    const bool procSysRefusesNewFiles = [] {
        const int fd = ::open("/proc/sys/vantrim-probe.pdf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool enoent = fd < 0 && errno == ENOENT;
        if (fd >= 0) {
            ::close(fd);
            ::unlink("/proc/sys/vantrim-probe.pdf");
        }
        return enoent;
    }();
    const struct {
        const char* name;
        QVariantMap values;
        QString reason;
        bool intoProcSys = false;
    } cases[] = {
        // The settings window's words, not the engine option's name.
        {"quality 3",
         {{"advanced.color.imageJPEGQuality", 3}},
         "The quality of colour and gray images is 3; it must be from 5 to 100."},
        // A folder that is there but takes no new files does exist.
        {"output into /proc/sys",
         {{"common.output.savingMethod", 2}, {"common.output.savingURL", QUrl::fromLocalFile("/proc/sys")}},
         "Could not write output PDF to folder \"sys\": new files cannot be made in it. Try selecting a "
         "different output directory.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.intoProcSys && !procSysRefusesNewFiles) {
            std::printf("skipped \"%s\": /proc/sys does not refuse a new file with ENOENT here\n", c.name);
            continue;
        }
        QVariantMap values = advanced;
        values.insert(c.values);
        const QString settings = home.filePath(QString::fromLatin1(c.name).replace('/', '_') + ".vantrim4");
        ASSERT_TRUE(writeFileSafely(settings, settingsWith(values)));
        EXPECT_EQ(failure(settings, input).toStdString(), ("failed: " + input + ": " + c.reason + "\n").toStdString());
    }
}

// ---- droplets ----

TEST(OpenedFilesDroplet, ADropletMadeByABundleElsewhereRunsThatBundlesProgram)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A bundle copied to a path with a blank and a quote, its program standing in by a script
    // that writes down how it was started.
    const QString bundle = dir.filePath("Copied 'Vantrim'/Vantrim");
    const QString shell = bundle + "/Contents/SharedSupport/DropletShell";
    const QString builtShell = CBundle::mainBundle().sharedSupportPath() + "/DropletShell";
    QDirIterator it(builtShell, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = shell + "/" + QDir(builtShell).relativeFilePath(source);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(target).path()));
        ASSERT_TRUE(QFile::copy(source, target));
    }
    const QString program = bundle + "/Contents/bin/vantrim";
    const QString record = dir.filePath("started");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(program).path()));
    ASSERT_TRUE(writeFileSafely(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$RECORD\"\n"));
    QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);

    const QString droplet = dir.filePath("Small");
    CError error;
    ASSERT_TRUE(CDroplet::write(droplet, shell, program, "settings", &error))
        << error.localizedDescription().toStdString();
    const QString launcher = droplet + "/" + CDroplet::kLauncher;
    EXPECT_TRUE(QFileInfo(launcher).isExecutable());

    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("RECORD", record);
    run.setProcessEnvironment(environment);
    run.start(launcher, {"/data/a.pdf"});
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().constData();
    EXPECT_EQ(readAll(record).toStdString(),
              ("--process\n--settings\n" + droplet + "/" + CDroplet::kSettings + "\n--\n/data/a.pdf\n").toStdString());
}

} // namespace
