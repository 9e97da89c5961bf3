/*
 * Drives the sending window from a CProgress. setProgress drops the connections to any earlier
 * progress, connects the new one's status, determinate, percentile and user-info signals to the
 * three show methods, and refreshes all three at once. The progress is held through a QPointer, so
 * each show method treats a destroyed or absent progress as none: no icon, an empty status and a
 * busy bar.
 */
#include "crashreporter/Source/User Interface/ProgressController.h"

#include "crashreporter/Source/Toolkit/Progress.h"

#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>

namespace {

// Set by every constructor and cleared only by the controller it names, so instance() answers the
// one made last, or null once it is gone.
CProgressController *g_instance = nullptr;

// The bar's steps for a determinate progress: tenths of a percent.
constexpr int kBarSteps = 1000;

} // namespace

CProgressController::CProgressController(QWidget *parent)
    : QWidget(parent, Qt::Window), m_icon(new QLabel(this)), m_status(new QLabel(this)), m_bar(new QProgressBar(this))
{
    g_instance = this;
    setWindowTitle(QStringLiteral("Sending the Report"));
    m_icon->setFixedSize(48, 48);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setMinimumWidth(320);
    m_bar->setTextVisible(false);
    auto *layout = new QGridLayout(this);
    layout->addWidget(m_icon, 0, 0, 2, 1, Qt::AlignTop);
    layout->addWidget(m_status, 0, 1);
    layout->addWidget(m_bar, 1, 1);
}

CProgressController::~CProgressController()
{
    if (g_instance == this)
        g_instance = nullptr;
}

CProgressController *CProgressController::instance() { return g_instance; }

void CProgressController::setProgress(CProgress *progress)
{
    // Without this, a progress set earlier would keep updating the window alongside the new one.
    for (const QMetaObject::Connection &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_progress = progress;
    if (progress) {
        m_connections << connect(progress, &CProgress::statusChanged, this, &CProgressController::showStatus)
                      << connect(progress, &CProgress::determinateChanged, this, &CProgressController::showValue)
                      << connect(progress, &CProgress::percentileValueChanged, this, &CProgressController::showValue)
                      << connect(progress, &CProgress::userInfoChanged, this, &CProgressController::showIcon);
    }
    showIcon();
    showStatus();
    showValue();
}

void CProgressController::showWindow()
{
    // Sizes the window to its current contents first, so the frame centred below has the size it
    // will show with.
    adjustSize();
    // Centring needs a screen; without one the window simply shows where it is.
    if (const QScreen *screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
}

void CProgressController::showIcon()
{
    // The icon travels in the progress's user info under "icon"; a missing entry gives a null
    // QIcon and so an empty pixmap.
    const QIcon icon = m_progress ? m_progress->userInfo().value(QStringLiteral("icon")).value<QIcon>() : QIcon();
    m_icon->setPixmap(icon.pixmap(m_icon->size()));
}

void CProgressController::showStatus() { m_status->setText(m_progress ? m_progress->status() : QString()); }

void CProgressController::showValue()
{
    if (!m_progress || !m_progress->determinate()) {
        m_bar->setRange(0, 0); // busy
        return;
    }
    m_bar->setRange(0, kBarSteps);
    // The percentile runs from 0 to 100: for example, 42.37 gives qRound(423.7) = 424 of 1000
    // steps, and anything outside is clamped to the bar's range.
    m_bar->setValue(qBound(0, qRound(m_progress->percentileValue() * kBarSteps / 100.0), kBarSteps));
}
