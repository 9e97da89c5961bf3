/*
 * Builds the icon chooser: an image well with a choose button, a list of searches, and an icon
 * grid of the files the selected search found. The searches come from a property list in the main
 * bundle or from the caller, and each one's resultsChanged refills the grid only while that search
 * is selected. Refilling sorts the rows by title, then a zero-interval timer loads their
 * thumbnails a few per tick so the window keeps responding. Picking a result, or a file from the
 * dialog, goes through takeImageFrom: it either sets the image, which emits imageChanged, or
 * presents the error.
 */
#include "Application/Source/AvatarController.h"

#include "Application/Source/Foundation/Bundle.h"
#include "Application/Source/Foundation/MetadataItem.h"
#include "Application/Source/Interaction/Interaction.h"
#include "Application/Source/PropertyList/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace {

// The file path is kept under its own role beside the shown title; shownResults, the thumbnail
// loader and the result selection all read it back from there.
constexpr int kPathRole = Qt::UserRole + 1;
// Rows given a thumbnail per timer tick; 20 results take three ticks (8, 8, 4) before the timer
// stops.
constexpr int kThumbnailsPerSlice = 8;

// An empty list when the resource is missing or cannot be read, so the chooser then has no
// searches; only a read failure logs a warning, and a top-level value that is not an array also
// yields an empty list through toList.
QVariantList bundleSearches()
{
    const QString path = CBundle::mainBundle().pathForResource(QStringLiteral("Avatars"), QStringLiteral("plist"));
    if (path.isEmpty())
        return {};
    QString error;
    const std::optional<QVariant> list = CPropertyList::readFile(path, &error);
    if (!list) {
        qWarning("icon chooser: cannot read Avatars.plist: %s", qPrintable(error));
        return {};
    }
    return list->toList();
}

} // namespace

// Built on the first call and shared from then on; actionChooseImage joins it into the dialog's
// name filter.
const QStringList& CAvatarController::chooserPatterns()
{
    static const QStringList patterns{QStringLiteral("*.jpeg"), QStringLiteral("*.jpg"), QStringLiteral("*.tiff"),
                                      QStringLiteral("*.tif"),  QStringLiteral("*.ico"), QStringLiteral("*.icns"),
                                      QStringLiteral("*.png")};
    return patterns;
}

// build must come first: loadSearches appends rows to the searches model that build creates.
CAvatarController::CAvatarController(QWidget* parent) : QWidget(parent)
{
    build();
    loadSearches(bundleSearches(), CAvatarSearch::Limits());
}

// Same order as the other constructor; the limits are handed to every search made here.
CAvatarController::CAvatarController(const QVariantList& searches, CAvatarSearch::Limits limits, QWidget* parent)
    : QWidget(parent)
{
    build();
    loadSearches(searches, limits);
}

CAvatarController::~CAvatarController()
{
    // The views stop reporting selections before the models and searches go.
    m_resultsView->selectionModel()->disconnect(this);
}

void CAvatarController::build()
{
    auto* layout = new QHBoxLayout(this);
    auto* current = new QVBoxLayout;
    m_imageWell = new QLabel(this);
    m_imageWell->setObjectName(QStringLiteral("outletImageWell"));
    m_imageWell->setFixedSize(kThumbnailSize + 12, kThumbnailSize + 12);
    m_imageWell->setAlignment(Qt::AlignCenter);
    m_imageWell->setFrameShape(QFrame::StyledPanel);
    m_imageWell->setFrameShadow(QFrame::Sunken);
    m_imageWell->setToolTip(QStringLiteral("The settings' icon"));
    current->addWidget(m_imageWell, 0, Qt::AlignHCenter);
    m_chooseButton = new QPushButton(QStringLiteral("Choose…"), this);
    current->addWidget(m_chooseButton);
    current->addStretch();
    layout->addLayout(current);

    m_searchesModel = new QStandardItemModel(this);
    m_searchesView = new QListView(this);
    m_searchesView->setModel(m_searchesModel);
    m_searchesView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_searchesView->setMaximumWidth(160);
    layout->addWidget(m_searchesView);

    // Every result has a cell of the same size: thumbnails that arrive after the titles never
    // overlap their neighbours.
    m_resultsModel = new QStandardItemModel(this);
    m_resultsView = new QListView(this);
    m_resultsView->setModel(m_resultsModel);
    m_resultsView->setViewMode(QListView::IconMode);
    m_resultsView->setIconSize(QSize(kThumbnailSize, kThumbnailSize));
    m_resultsView->setGridSize(QSize(kThumbnailSize + 40, kThumbnailSize + 36));
    m_resultsView->setUniformItemSizes(true);
    m_resultsView->setWordWrap(true);
    m_resultsView->setMovement(QListView::Static);
    m_resultsView->setResizeMode(QListView::Adjust);
    m_resultsView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_resultsView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    layout->addWidget(m_resultsView, 1);

    connect(m_chooseButton, &QPushButton::clicked, this, &CAvatarController::actionChooseImage);
    connect(m_searchesView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CAvatarController::showResults);
    connect(m_resultsView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CAvatarController::resultSelectionChanged);
    // With a zero interval the timer fires each time the event loop has no other events, which
    // spreads the thumbnail loading over many short turns.
    m_thumbnails.setInterval(0);
    connect(&m_thumbnails, &QTimer::timeout, this, &CAvatarController::loadThumbnailSlice);
}

void CAvatarController::loadSearches(const QVariantList& searches, CAvatarSearch::Limits limits)
{
    for (const QVariant& entry : searches) {
        const QVariantMap search = entry.toMap();
        const QVariant predicate = search.value(QStringLiteral("predicate"));
        auto* made = new CAvatarSearch(search.value(QStringLiteral("title")).toString(),
                                       search.value(QStringLiteral("searchScopes")).toStringList(),
                                       predicate.typeId() == QMetaType::QVariantList
                                           ? predicate.toStringList().join(QLatin1Char(' '))
                                           : predicate.toString(),
                                       limits, this);
        // The search is compared by pointer with the selected row, so a search that finishes in
        // the background leaves the grid of another search untouched; rows and m_searches stay
        // aligned because both are appended together.
        connect(made, &CAvatarSearch::resultsChanged, this, [this, made] {
            if (selectedSearch() >= 0 && m_searches.at(selectedSearch()) == made)
                showResults();
        });
        m_searches.append(made);
        m_searchesModel->appendRow(new QStandardItem(made->title()));
    }
}

// Only the first selected index counts.
int CAvatarController::selectedSearch() const
{
    const QModelIndexList selected = m_searchesView->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

// Either branch changes the selection, and the selectionChanged connection then calls showResults,
// so an index of -1 empties the grid.
void CAvatarController::selectSearch(int index)
{
    if (index < 0)
        m_searchesView->selectionModel()->clearSelection();
    else
        m_searchesView->selectionModel()->select(m_searchesModel->index(index, 0), QItemSelectionModel::ClearAndSelect);
}

QStringList CAvatarController::shownResults() const
{
    QStringList paths;
    for (int row = 0; row < m_resultsModel->rowCount(); ++row)
        paths.append(m_resultsModel->item(row)->data(kPathRole).toString());
    return paths;
}

// Fills the results with the selected search's files, sorted by title; the thumbnails
// follow in slices.
void CAvatarController::showResults()
{
    // The selection model's signals stay blocked while the rows are replaced, so neither the reset
    // nor the clear below reaches resultSelectionChanged and the image is not changed by a refill.
    const QSignalBlocker block(m_resultsView->selectionModel());
    m_resultsModel->clear();
    // The counter restarts at row 0; a timer still running for the previous search simply carries
    // on with the new rows.
    m_nextThumbnail = 0;
    const int search = selectedSearch();
    if (search >= 0) {
        QList<CMetadataItem> items;
        for (const QString& path : m_searches.at(search)->results())
            items.append(CMetadataItem(path));
        // stable_sort keeps the search's path order among equal titles.
        std::stable_sort(items.begin(), items.end(), [](const CMetadataItem& a, const CMetadataItem& b) {
            return QString::localeAwareCompare(a.title(), b.title()) < 0;
        });
        for (const CMetadataItem& item : items) {
            auto* row = new QStandardItem(item.title());
            row->setData(item.path(), kPathRole);
            // The cell holds the thumbnail that comes later.
            row->setSizeHint(m_resultsView->gridSize() - QSize(4, 4));
            row->setToolTip(item.path());
            m_resultsModel->appendRow(row);
        }
    }
    m_resultsView->selectionModel()->clear();
    // When there are no rows the timer is not started; if it was still running, its next tick
    // finds 0 >= 0 and stops it.
    if (m_resultsModel->rowCount() > 0)
        m_thumbnails.start();
    emit resultsShown();
}

// Loads the next rows' images scaled to the thumbnail size; a file that cannot be read keeps its
// row without an icon.
void CAvatarController::loadThumbnailSlice()
{
    for (int n = 0; n < kThumbnailsPerSlice && m_nextThumbnail < m_resultsModel->rowCount(); ++n) {
        QStandardItem* item = m_resultsModel->item(m_nextThumbnail++);
        const QImage thumbnail = loadImage(item->data(kPathRole).toString(), QSize(kThumbnailSize, kThumbnailSize));
        if (!thumbnail.isNull())
            item->setIcon(QIcon(QPixmap::fromImage(thumbnail)));
    }
    if (m_nextThumbnail >= m_resultsModel->rowCount())
        m_thumbnails.stop();
}

// Takes the selected row with the highest number, e.g. rows 2, 7 and 4 selected give row 7's file;
// an empty selection changes nothing.
void CAvatarController::resultSelectionChanged()
{
    const QModelIndexList selected = m_resultsView->selectionModel()->selectedIndexes();
    if (selected.isEmpty())
        return;
    QModelIndex last = selected.first();
    for (const QModelIndex& index : selected)
        last = std::max(last, index, [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    takeImageFrom(last.data(kPathRole).toString());
}

// The reader refuses images whose decoding would need more than kAllocationLimitMB megabytes, and
// auto-transform applies the orientation stored in the file.
QImage CAvatarController::loadImage(const QString& path, const QSize& scaledTo, QString* reason)
{
    QImageReader reader(path);
    reader.setAllocationLimit(kAllocationLimitMB);
    reader.setAutoTransform(true);
    // A 640x480 image asked for at 64x64 is decoded at 64x48; expandedTo keeps very long shapes at
    // one pixel at least, e.g. 10000x1 becomes 64x1 instead of 64x0. When the reader cannot tell
    // the size, the image is read at full size.
    if (scaledTo.isValid()) {
        const QSize size = reader.size();
        if (size.isValid())
            reader.setScaledSize(size.scaled(scaledTo, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    }
    const QImage image = reader.read();
    // A reason is worked out only when the caller asks for one.
    if (image.isNull() && reason) {
        // The reader says "File not found" also for a file it may not open: the file says why.
        QFile file(path);
        *reason = file.open(QIODevice::ReadOnly) ? reader.errorString() : file.errorString();
    }
    return image;
}

// False, with the error shown and the current image kept, when the file cannot be read; the image
// is read at full size.
bool CAvatarController::takeImageFrom(const QString& path)
{
    QString reason;
    const QImage loaded = loadImage(path, QSize(), &reason);
    if (loaded.isNull()) {
        // On the window of the chooser, whichever window the file dialog left active.
        CInteraction::errorPresenter().presentErrorModalForWindow(
            CError(kApplicationErrorDomain, -1,
                   tr("The image \"%1\" cannot be used as the icon: %2").arg(QFileInfo(path).fileName(), reason),
                   {{kFilePathErrorKey, path}}),
            window());
        return false;
    }
    setImage(loaded);
    return true;
}

// An equal image returns early without emitting imageChanged. An image that fits the well is shown
// as it is; a larger one is scaled down keeping its shape, e.g. 128x64 to 64x32, and a null image
// empties the well.
void CAvatarController::setImage(const QImage& image)
{
    if (image == m_image)
        return;
    m_image = image;
    const QSize well(kThumbnailSize, kThumbnailSize);
    m_imageWell->setPixmap(
        image.isNull() ? QPixmap()
                       : QPixmap::fromImage(image.size().boundedTo(well) == image.size()
                                                ? image
                                                : image.scaled(well, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    emit imageChanged();
}

void CAvatarController::actionChooseImage()
{
    CFileChoice choice;
    choice.mode = CFileChoice::Mode::OpenFiles;
    choice.title = QStringLiteral("Choose an Image");
    choice.directory = QDir::homePath() + QStringLiteral("/Pictures");
    choice.nameFilters = {QStringLiteral("Images (%1)").arg(chooserPatterns().join(QLatin1Char(' ')))};
    const QStringList chosen = CInteraction::fileChooser().choose(choice);
    // Cancelling or choosing several files does nothing.
    if (chosen.size() != 1)
        return;
    // The search selection is cleared first, which empties the grid so it shows no file other than
    // the chosen one.
    selectSearch(-1);
    takeImageFrom(chosen.first());
}
