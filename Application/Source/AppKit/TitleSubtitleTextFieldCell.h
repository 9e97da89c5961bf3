// A two-line table cell: a title and, under it, a one-line subtitle.
#pragma once

#include <QStyledItemDelegate>

// Draws an item whose display text is "title<CR or LF>subtitle" as the title with the
// subtitle, in the default font, right under it: the two lines form one block, centred in a
// cell that is taller than they are (a row as high as its icon), so a description never
// drifts towards the next row.  Line breaks inside the subtitle are shown as the pilcrow sign
// so that it stays on one line.  A selected row keeps the view's own selection look.
class CTitleSubtitleTextFieldCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit CTitleSubtitleTextFieldCell(QObject* parent = nullptr);

    struct Parts {
        QString title;
        QString subtitle;
    };
    // Splits a text at its first CR or LF; other values stay whole with no subtitle.
    static Parts split(const QVariant& value);
    // CR LF, then CR, then LF each become the pilcrow sign.
    static QString oneLine(const QString& subtitle);

    // The part of the cell's text frame that the lines take: as high as the title and the
    // subtitle (the title alone when there is no subtitle), centred vertically.
    static QRect linesFrame(const QRect& frame, const QFont& titleFont, const QFont& subtitleFont, bool hasSubtitle);
    // The title rectangle at the top of the frame and the subtitle rectangle at its bottom.
    static void titleAndSubtitleRects(const QRect& frame, const QFont& titleFont, const QFont& subtitleFont,
                                      QRect* title, QRect* subtitle);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
