// A two-line table cell: a title and, under it, a one-line subtitle.
#pragma once

#include <QStyledItemDelegate>

// Draws an item whose display text is "title<CR or LF>subtitle" as the title on top and
// the subtitle, in the default font, at the bottom edge of the cell.  Line breaks inside
// the subtitle are shown as the pilcrow sign so that it stays on one line.  A selected
// row keeps the view's own selection look.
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

    // The title rectangle at the top of the frame and the subtitle rectangle at its bottom.
    static void titleAndSubtitleRects(const QRect& frame, const QFont& titleFont, const QFont& subtitleFont,
                                      QRect* title, QRect* subtitle);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
