// The icon chooser: predefined searches of the user's image files, the images found by
// the selected search, and a button that picks any image file.
#pragma once

#include "Application/Source/AvatarSearch.h"

#include <QImage>
#include <QList>
#include <QPointer>
#include <QVariantList>
#include <QWidget>

class QLabel;
class QListView;
class QPushButton;
class QStandardItemModel;

// The searches come from the bundle resource "Avatars.plist": an array of
// {"title", "searchScopes" (folders, "~" for the home folder), "predicate" (file-name
// patterns such as "*.png *.jpg")}.  Selecting a found file, or choosing one with the
// button, makes its image the chooser's image (shown in the well beside the button); a file that cannot be read as an image
// (or is larger than the reader may allocate) leaves the image as it was, and the user is told
// which file and why (CInteraction's error presenter).
class CAvatarController : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
public:
    static constexpr int kThumbnailSize = 64;
    static constexpr int kAllocationLimitMB = 64;
    // The file types the choose button offers ("jp2" and "pict" cannot be read here).
    static const QStringList& chooserPatterns();

    explicit CAvatarController(QWidget* parent = nullptr);
    // Searches given instead of the bundle's (a list of maps as in "Avatars.plist").
    CAvatarController(const QVariantList& searches, CAvatarSearch::Limits limits, QWidget* parent = nullptr);
    ~CAvatarController() override;

    QImage image() const { return m_image; }
    void setImage(const QImage& image);

    const QList<CAvatarSearch*>& directories() const { return m_searches; }
    QListView* searchesView() const { return m_searchesView; }
    QListView* resultsView() const { return m_resultsView; }
    // Shows the chooser's image: the document's icon until another is chosen.
    QLabel* imageWell() const { return m_imageWell; }
    // The search whose results are shown, or -1.
    int selectedSearch() const;
    void selectSearch(int index);
    // The files shown, in the order shown (by title).
    QStringList shownResults() const;

    // Reads an image for the chooser; a null image when it cannot be read or is too large, with
    // the reason in *reason.
    static QImage loadImage(const QString& path, const QSize& scaledTo = QSize(), QString* reason = nullptr);

public slots:
    // Asks the file chooser for an image file.
    void actionChooseImage();

signals:
    void imageChanged();
    // The shown results were refilled.
    void resultsShown();

private:
    void build();
    void loadSearches(const QVariantList& searches, CAvatarSearch::Limits limits);
    void showResults();
    void resultSelectionChanged();
    void loadThumbnailSlice();
    bool takeImageFrom(const QString& path);

    QImage m_image;
    QList<CAvatarSearch*> m_searches;
    QListView* m_searchesView = nullptr;
    QListView* m_resultsView = nullptr;
    QPushButton* m_chooseButton = nullptr;
    QLabel* m_imageWell = nullptr;
    QStandardItemModel* m_searchesModel = nullptr;
    QStandardItemModel* m_resultsModel = nullptr;
    int m_nextThumbnail = 0;
    QTimer m_thumbnails;
};
