// The reporter's windows, offscreen, on a fixture bundle whose upload goes to a loopback server.
#include "crashreporter/Source/CrashReporter.h"

#include "crashreporter/Source/Gatherers/Gatherers.h"
#include "crashreporter/Source/Senders/RootReportSender.h"
#include "crashreporter/Source/Toolkit/Progress.h"
#include "crashreporter/Source/Toolkit/PropertyLists.h"
#include "crashreporter/Source/User Interface/EasySheet.h"
#include "crashreporter/Source/User Interface/MainWindowController.h"
#include "crashreporter/Source/User Interface/ProgressController.h"
#include "crashreporter/Source/User Interface/ReporterWindows.h"

#include "tests/crashreporter/TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Builds one gatherer or sender entry from a class name and its defaults. "enabled" is always set
// from the argument and replaces any value already in the defaults.
QVariantMap helper(const char *className, bool enabled, QVariantMap defaults = {})
{
    defaults.insert(QStringLiteral("enabled"), enabled);
    return {{"class", QString::fromLatin1(className)}, {"defaults", defaults}};
}

// Sets up the basic, contact and user gatherers and two senders. An empty url leaves upload
// disabled and mail enabled; a non-empty url does the reverse, so exactly one sender starts
// enabled.
QVariantMap configuration(const QString &url, const QString &recipient = QStringLiteral("crashes@vantrim.example"))
{
    return {
        {"MainWindowNibName", "MainWindow"},
        {"informationGatherers", QVariantMap{{"basic", helper("CBasicInformationGatherer", true)},
                                             {"contact", helper("CContactInformationGatherer", true,
                                                                {{"fullName", "Ada"}, {"email", "ada@example.org"}})},
                                             {"user", helper("CUserInformationGatherer", true)}}},
        {"reportSenders",
         QVariantMap{{"upload", helper("CHTTPPostReportSender", !url.isEmpty(), {{"url", url}})},
                     {"mail", helper("CMailtoReportSender", url.isEmpty(), {{"recipient", recipient}})}}},
    };
}

// The bundle icon is filled with this colour, and the badge test looks for it pixel by pixel.
const QColor kIconColour(200, 0, 0);

// A reporter with its real windows for a bundle named displayName whose icon is one colour; the
// program's end is recorded instead of happening.
class ReporterWindows : public ::testing::Test {
protected:
    // Writes the bundle, with Info.plist and the configuration, into the temporary folder, and
    // saves a solid 64×64 PNG as its icon. Then it makes the windows before the reporter, opens
    // the bundle and waits until the main window is shown. The exit callback adds the status to
    // exits instead of ending the program.
    void open(const QVariantMap &config, const QString &displayName = QStringLiteral("Vantrim"))
    {
        const QVariantMap info{
            {"CFBundleName", "Vantrim"}, {"CFBundleDisplayName", displayName}, {"CFBundleIconFile", "Vantrim.png"}};
        const QString bundle = makeBundle(folder.path(), info, config);
        QImage icon(64, 64, QImage::Format_ARGB32);
        icon.fill(kIconColour);
        ASSERT_TRUE(icon.save(bundle + QStringLiteral("/Contents/Resources/Vantrim.png")));
        windows = std::make_unique<CReporterWindows>([this](int status) { exits << status; });
        reporter = std::make_unique<CCrashReporter>(windows.get());
        ASSERT_TRUE(reporter->openFile(bundle));
        main = windows->mainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    }

    // Finds a named child of the main window. A missing one fails the test but null is still
    // returned, so callers ASSERT before using it.
    template <class Widget>
    Widget *field(const char *name)
    {
        auto *widget = main->findChild<Widget *>(QString::fromLatin1(name));
        EXPECT_TRUE(widget) << name;
        return widget;
    }

    // Gives null when the root gatherer has no "user" entry or that entry is of another class.
    CUserInformationGatherer *user()
    {
        return qobject_cast<CUserInformationGatherer *>(reporter->rootGatherer()->gatherers().value("user"));
    }

    QTemporaryDir folder;
    QList<int> exits;
    std::unique_ptr<CReporterWindows> windows;
    std::unique_ptr<CCrashReporter> reporter; // made after and gone before its windows
    CMainWindowController *main = nullptr;

    // Destroys the reporter before the windows, as the comment on reporter requires. Tests that
    // loop call this themselves between rounds. When gtest calls it again at the end, both
    // pointers are already null and reset does nothing.
    void TearDown() override
    {
        reporter.reset();
        windows.reset();
    }
};

TEST_F(ReporterWindows, PreviewShowsTheReportLiterallyAndFollowsIt)
{
    open(configuration(QStringLiteral("https://reports.example.org/crash")));
    auto *subject = field<QLineEdit>("subject");
    ASSERT_TRUE(subject);
    // "<b>&" holds markup and an XML entity character, so the check shows it is escaped when
    // written and read back literally.
    QTest::keyClicks(subject, QStringLiteral("<b>&"));
    EXPECT_EQ(user()->subject(), QStringLiteral("<b>&"));

    QTest::mouseClick(main->previewButton(), Qt::LeftButton);
    CEasySheet *sheet = main->previewSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_TRUE(sheet->isRunning());
    EXPECT_EQ(sheet->host(), main);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    auto *text = sheet->findChild<QPlainTextEdit *>(QStringLiteral("report"));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->isReadOnly());
    // The XML text as it is sent; the subject reads back as typed.
    EXPECT_EQ(text->toPlainText(), reporter->transformedReport());
    const std::optional<CXMLElement> shown = CXMLElement::parse(text->toPlainText().toUtf8());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->firstChild("user")->firstChild("subject")->text(), QStringLiteral("<b>&"));

    // The preview follows changes while it is open.
    user()->setDetails(QStringLiteral("It quit while saving"));
    // The preview changes through events, so the test polls until the new details text shows up.
    EXPECT_TRUE(waitUntil([text] { return text->toPlainText().contains(QStringLiteral("It quit while saving")); }));

    // ok, cancel and close each end the sheet. ok gives result 1 and the other two give 0.
    const struct {
        const char *name;
        std::function<void(CEasySheet *)> end;
        int result;
    } endings[] = {
        {"ok", &CEasySheet::ok, 1},
        {"cancel", &CEasySheet::cancel, 0},
        {"close", [](CEasySheet *s) { s->close(); }, 0},
    };
    for (const auto &ending : endings) {
        SCOPED_TRACE(ending.name);
        // In the first round the sheet is still running from the button click. Later rounds reopen
        // it with preview(), because the previous ending stopped it.
        if (!sheet->isRunning())
            main->preview();
        ASSERT_TRUE(sheet->isRunning());
        ending.end(sheet);
        EXPECT_FALSE(sheet->isRunning());
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_EQ(sheet->result(), ending.result);
    }
}

TEST_F(ReporterWindows, TextsFromOutsideArePlain)
{
    // The display name holds markup; the title must show it as literal text.
    open(configuration(QStringLiteral("https://reports.example.org/crash")), QStringLiteral("<i>x</i>"));
    auto *title = field<QLabel>("title");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_TRUE(title->text().contains(QStringLiteral("<i>x</i>")));
    EXPECT_TRUE(main->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    CProgress progress;
    CProgressController *window = windows->progressWindow();
    window->setProgress(&progress);
    progress.setStatus(QStringLiteral("<a href=\"x\">link</a>"));
    EXPECT_EQ(window->statusLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(window->statusLabel()->text(), QStringLiteral("<a href=\"x\">link</a>"));
}

TEST_F(ReporterWindows, BadgedIconIsTheWarningWithTheProgramIconInTheLowerRightQuarter)
{
    open(configuration(QStringLiteral("https://reports.example.org/crash")));
    // The expected image is the style's warning icon at the badged size, with its lower-right
    // quarter covered by the program icon. For 64×64 that is x and y from 32 to 63. Every pixel is
    // compared.
    const QImage badged = reporter->badgedParentAppIcon().convertToFormat(QImage::Format_ARGB32);
    const QImage warning = QApplication::style()
                               ->standardIcon(QStyle::SP_MessageBoxWarning)
                               .pixmap(badged.size())
                               .toImage()
                               .convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(warning.size(), badged.size());
    const int w = badged.width();
    const int h = badged.height();
    int mismatches = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const QRgb expected = x >= w / 2 && y >= h / 2 ? kIconColour.rgba() : warning.pixel(x, y);
            mismatches += badged.pixel(x, y) == expected ? 0 : 1;
        }
    }
    EXPECT_EQ(mismatches, 0);
    // Makes sure the pixel check proves something: the warning icon does not already have the icon
    // colour in that quarter.
    EXPECT_NE(warning.pixel(w * 3 / 4, h * 3 / 4), kIconColour.rgba()); // the quarter is not the warning's own
    const QLabel *icon = field<QLabel>("icon");
    ASSERT_TRUE(icon);
    // The main window's icon label must show the same badged image.
    EXPECT_EQ(icon->pixmap().toImage().convertToFormat(QImage::Format_ARGB32), badged);
}

TEST_F(ReporterWindows, ChoosingTheSender)
{
    open(configuration(QStringLiteral("https://reports.example.org/crash")));
    auto *upload = field<QRadioButton>("sender:upload");
    auto *mail = field<QRadioButton>("sender:mail");
    ASSERT_TRUE(upload && mail);
    // Upload starts checked because configuration enables it when the url is not empty. Each
    // button's label names its own address.
    EXPECT_TRUE(upload->isChecked());
    EXPECT_TRUE(upload->text().contains(QStringLiteral("https://reports.example.org/crash")));
    EXPECT_TRUE(mail->text().contains(QStringLiteral("crashes@vantrim.example")));

    // A click on mail enables that sender, disables upload and makes mail the current sender, and
    // send stays available.
    QTest::mouseClick(mail, Qt::LeftButton);
    CRootReportSender *root = reporter->rootSender();
    EXPECT_TRUE(root->reportSenders().value("mail")->enabled());
    EXPECT_FALSE(root->reportSenders().value("upload")->enabled());
    EXPECT_EQ(root->currentSender()->name(), QStringLiteral("mail"));
    EXPECT_TRUE(main->sendButton()->isEnabled());
}

// With no address for either way (the build gave none), the window says so and offers the e-mail,
// which the user addresses in the mail program.
TEST_F(ReporterWindows, WithoutAnyAddressTheWindowSaysSoAndOffersTheMail)
{
    // Both the url and the mail recipient are empty.
    open(configuration(QString(), QString()));
    auto *note = main->findChild<QLabel *>(QStringLiteral("noAddressNote"));
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(note->text().contains(QStringLiteral("without an address"))) << note->text().toStdString();
    // Upload cannot be chosen without a url. Mail is enabled and checked, and the user types the
    // address in the mail program.
    EXPECT_FALSE(field<QRadioButton>("sender:upload")->isEnabled());
    auto *mail = field<QRadioButton>("sender:mail");
    EXPECT_TRUE(mail->isEnabled());
    EXPECT_TRUE(mail->isChecked());
    EXPECT_TRUE(mail->text().contains(QStringLiteral("you enter the address"))) << mail->text().toStdString();
    EXPECT_TRUE(main->sendButton()->isEnabled());
}

// The configuration the build ships, as a build without addresses makes it.
TEST_F(ReporterWindows, TheShippedConfigurationCanAlwaysSend)
{
    // The macro is a path string given by the build. Its file must read as a property-list
    // dictionary, and its current sender must be available.
    const std::optional<QVariantMap> shipped =
        readPropertyListDictionary(QStringLiteral(QUORVEL_CRASHREPORTER_DEFAULTS));
    ASSERT_TRUE(shipped);
    open(*shipped);
    const CReportSender *current = reporter->rootSender()->currentSender();
    ASSERT_TRUE(current);
    EXPECT_TRUE(current->isAvailable()) << current->name().toStdString();
    EXPECT_TRUE(main->sendButton()->isEnabled());
}

TEST_F(ReporterWindows, SendIsDisabledWithoutAUsableSender)
{
    // Upload is the only sender and it has an empty url, so nothing can send. The no-address note
    // is absent and send is disabled. Calling send() directly must change nothing: the main window
    // stays and no progress window shows.
    QVariantMap uploadOnly = configuration(QString());
    uploadOnly.insert("reportSenders", QVariantMap{{"upload", helper("CHTTPPostReportSender", true, {{"url", ""}})}});
    open(uploadOnly);
    EXPECT_FALSE(field<QRadioButton>("sender:upload")->isEnabled());
    EXPECT_FALSE(main->findChild<QLabel *>(QStringLiteral("noAddressNote")));
    EXPECT_FALSE(main->sendButton()->isEnabled());
    main->send();
    EXPECT_TRUE(main->isVisible());
    EXPECT_FALSE(windows->progressWindow()->isVisible());
}

TEST_F(ReporterWindows, SendShowsProgressThenQuitsOrBringsTheWindowBack)
{
    // 200 is the success path and 500 the failure path; every round builds a new server, bundle,
    // reporter and windows.
    for (const int status : {200, 500}) {
        SCOPED_TRACE(status);
        bool mainVisibleDuringSend = true;
        bool progressVisibleDuringSend = false;
        bool sendEnabledDuringSend = true;
        // The server's script runs when the request arrives, so it records how the windows look in
        // the middle of the send.
        LoopbackHttpServer server([&](const HttpRequest &) {
            mainVisibleDuringSend = main->isVisible();
            sendEnabledDuringSend = main->sendButton()->isEnabled();
            progressVisibleDuringSend = windows->progressWindow()->isVisible();
            return HttpAnswer{HttpAnswer::Kind::Normal, status, {}, {}};
        });
        open(configuration(server.url("/upload")));
        QTest::keyClicks(field<QLineEdit>("subject"), QStringLiteral("Lost my work"));
        QTest::keyClicks(field<QPlainTextEdit>("details"), QStringLiteral("It quit."));

        // The error box is dismissed as soon as it shows.
        QString presented;
        QTimer dismiss;
        // Every 20 ms the timer looks for an active modal message box. It checks that the box uses
        // plain text, stores its text and accepts it.
        QObject::connect(&dismiss, &QTimer::timeout, [&presented] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                EXPECT_EQ(box->textFormat(), Qt::PlainText);
                presented = box->text();
                box->accept();
            }
        });
        dismiss.start(20);

        QTest::mouseClick(main->sendButton(), Qt::LeftButton);
        // Waits for either ending: an exit on success or an error box on failure. settle then lets
        // the events that are left run before the checks.
        EXPECT_TRUE(waitUntil([&] { return !exits.isEmpty() || !presented.isEmpty(); }));
        settle();
        ASSERT_EQ(server.requests().size(), 1);
        EXPECT_FALSE(mainVisibleDuringSend);
        EXPECT_FALSE(sendEnabledDuringSend);
        EXPECT_TRUE(progressVisibleDuringSend);
        EXPECT_FALSE(windows->progressWindow()->isVisible());
        // On 200 the program exits with status 0 and shows no box. On 500 there is no exit and the
        // error names the server error. The main window comes back with the typed text kept and
        // send enabled again.
        if (status == 200) {
            EXPECT_EQ(exits, QList<int>{0});
            EXPECT_TRUE(presented.isEmpty());
        } else {
            EXPECT_TRUE(exits.isEmpty());
            EXPECT_TRUE(presented.contains(QStringLiteral("internal server error"))) << presented.toStdString();
            EXPECT_TRUE(main->isVisible());
            EXPECT_EQ(field<QLineEdit>("subject")->text(), QStringLiteral("Lost my work"));
            EXPECT_EQ(field<QPlainTextEdit>("details")->toPlainText(), QStringLiteral("It quit."));
            EXPECT_TRUE(main->sendButton()->isEnabled());
        }
        // Tears down by hand so the next round opens a new reporter and new windows, and clears
        // the recorded exits.
        TearDown();
        exits.clear();
    }
}

TEST_F(ReporterWindows, MainWindowNibNameMissingOrUnknownUsesTheBuiltInForm)
{
    // Static because the handler is a lambda without captures, turned into a plain function
    // pointer, so it cannot reach locals.
    static QStringList messages;
    // Tries a missing MainWindowNibName and an unknown one. Each must fall back to the built-in
    // form and log exactly one message that contains "; using MainWindow".
    for (const QVariant &name : {QVariant(), QVariant(QStringLiteral("OtherWindow"))}) {
        SCOPED_TRACE(name.toString().toStdString());
        QVariantMap config = configuration(QStringLiteral("https://reports.example.org/crash"));
        if (name.isValid())
            config.insert(QStringLiteral("MainWindowNibName"), name);
        else
            config.remove(QStringLiteral("MainWindowNibName"));
        messages.clear();
        // The handler is installed only around open, so only the messages from that call are
        // counted; the previous handler is put back afterwards.
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &text) { messages << text; });
        open(config);
        qInstallMessageHandler(previous);
        EXPECT_TRUE(main->isVisible());
        EXPECT_TRUE(main->sendButton()->isEnabled());
        EXPECT_EQ(messages.filter(QStringLiteral("; using MainWindow")).size(), 1) << messages.join('\n').toStdString();
        TearDown();
    }
}

TEST(ProgressWindow, FollowsTheProgressAndShowsCentred)
{
    CProgress progress;
    progress.setStatus(QStringLiteral("Uploading"));
    CProgressController window;
    window.setProgress(&progress);
    EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("Uploading"));
    // A maximum of 0 makes the bar a busy indicator while the progress has no value.
    EXPECT_EQ(window.bar()->maximum(), 0); // busy while indeterminate

    // The bar runs from 0 to 1000, so 0.25 shows as 250.
    progress.setDoubleValue(0.25);
    EXPECT_EQ(window.bar()->maximum(), 1000);
    EXPECT_EQ(window.bar()->value(), 250);
    progress.setStatus(QStringLiteral("Almost there"));
    EXPECT_EQ(window.statusLabel()->text(), QStringLiteral("Almost there"));

    window.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Distance from the frame's centre to the centre of the screen's available area. Up to 8 in
    // Manhattan length allows for rounding with odd sizes.
    const QPoint offset = window.frameGeometry().center() - window.screen()->availableGeometry().center();
    EXPECT_LE(offset.manhattanLength(), 8); // rounding of odd sizes
}

} // namespace
