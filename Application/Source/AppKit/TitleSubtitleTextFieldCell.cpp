/*
 * Paints an item as two lines. split divides its display text at the first line break, and
 * linesFrame centres a block as tall as the lines inside the style's text area.
 * titleAndSubtitleRects then puts the title at that block's top and the subtitle at its bottom.
 * paint lets the style draw the background, selection and icon with the text removed, then draws
 * both lines itself, elided on the right; sizeHint measures with the same two fonts.
 */
#include "Application/Source/AppKit/TitleSubtitleTextFieldCell.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>

CTitleSubtitleTextFieldCell::CTitleSubtitleTextFieldCell(QObject* parent) : QStyledItemDelegate(parent) {}

CTitleSubtitleTextFieldCell::Parts CTitleSubtitleTextFieldCell::split(const QVariant& value)
{
    // A value that is not a string, such as a number, becomes the title as text, with no subtitle.
    if (value.typeId() != QMetaType::QString)
        return {value.toString(), QString()};
    const QString text = value.toString();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('\r') || text[i] == QLatin1Char('\n'))
            return {text.left(i), oneLine(text.mid(i + 1))};
    }
    return {text, QString()};
}

QString CTitleSubtitleTextFieldCell::oneLine(const QString& subtitle)
{
    const QString pilcrow(QChar(0x00B6));
    QString text = subtitle;
    // CR LF is replaced first so that each pair becomes one sign rather than two.
    text.replace(QStringLiteral("\r\n"), pilcrow);
    text.replace(QLatin1Char('\r'), pilcrow);
    text.replace(QLatin1Char('\n'), pilcrow);
    return text;
}

QRect CTitleSubtitleTextFieldCell::linesFrame(const QRect& frame, const QFont& titleFont, const QFont& subtitleFont,
                                              bool hasSubtitle)
{
    // Example: a 16 px title and a 14 px subtitle in a 48 px frame make a 30 px block starting 9
    // px down; a frame under 30 px keeps its own height, with offset 0.
    const int height = std::min(QFontMetrics(titleFont).height() +
                                    (hasSubtitle ? QFontMetrics(subtitleFont).height() : 0),
                                frame.height());
    return QRect(frame.x(), frame.y() + (frame.height() - height) / 2, frame.width(), height);
}

void CTitleSubtitleTextFieldCell::titleAndSubtitleRects(const QRect& frame, const QFont& titleFont,
                                                        const QFont& subtitleFont, QRect* title, QRect* subtitle)
{
    const int titleHeight = QFontMetrics(titleFont).height();
    // The subtitle is aligned to the frame's bottom edge, so within linesFrame's block the two
    // lines sit one under the other; without a subtitle the subtitle rectangle overlaps the title
    // but draws no text.
    const int subtitleHeight = std::min(QFontMetrics(subtitleFont).height(), frame.height());
    *title = QRect(frame.x(), frame.y(), frame.width(), titleHeight);
    *subtitle = QRect(frame.x(), frame.bottom() + 1 - subtitleHeight, frame.width(), subtitleHeight);
}

void CTitleSubtitleTextFieldCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const Parts parts = split(index.data(Qt::DisplayRole));

    // The background and selection as the view draws them, without text.  The icon is drawn as
    // it is also in a selected row: the style would tint it with the selection's colour, and a
    // document's icon carries the document's own tint.
    opt.text.clear();
    if (opt.features & QStyleOptionViewItem::HasDecoration) {
        const QPixmap pixmap = opt.icon.pixmap(opt.decorationSize);
        QIcon icon(pixmap);
        icon.addPixmap(pixmap, QIcon::Selected);
        opt.icon = icon;
    }
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    // Both lines go in the text area that the style leaves beside the icon, taken from the same
    // options.
    const QRect frame = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
    QRect titleRect, subtitleRect;
    titleAndSubtitleRects(linesFrame(frame, opt.font, QApplication::font(), !parts.subtitle.isEmpty()), opt.font,
                          QApplication::font(), &titleRect, &subtitleRect);
    // On a selected row both lines use the highlighted text colour, so they stay readable on the
    // selection.
    const QPalette::ColorRole role = (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text;

    painter->save();
    painter->setPen(opt.palette.color(role));
    painter->setFont(opt.font);
    painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(opt.font).elidedText(parts.title, Qt::ElideRight, titleRect.width()));
    painter->setFont(QApplication::font());
    painter->drawText(
        subtitleRect, Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(QApplication::font()).elidedText(parts.subtitle, Qt::ElideRight, subtitleRect.width()));
    painter->restore();
}

QSize CTitleSubtitleTextFieldCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const Parts parts = split(index.data(Qt::DisplayRole));
    const QFontMetrics titleMetrics(opt.font);
    const QFontMetrics subtitleMetrics(QApplication::font());
    const int width =
        std::max(titleMetrics.horizontalAdvance(parts.title), subtitleMetrics.horizontalAdvance(parts.subtitle));
    // The width is the wider line plus 8 px; the height is both line heights plus 4, whether or
    // not there is a subtitle.
    return {width + 8, titleMetrics.height() + subtitleMetrics.height() + 4};
}
