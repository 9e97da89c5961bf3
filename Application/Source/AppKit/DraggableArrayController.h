// A list of values shown in a table whose rows can be reordered by dragging, and copied
// by dragging into another such list of this process.
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QStringList>
#include <QVariantList>

class QAbstractItemView;

// Dragging rows within the table moves them, together and in their order, to the drop
// row, and selects them there.  Dropping rows from another controller copies them (only
// with allowExternalDrags set on the controller they come from) and selects the copies.
// Drag data is accepted only when this process made it: drops from other programs and
// rows no longer in the list are refused.  Subclasses change draggedInTypes() and
// draggedOutTypes() (none out: no drag starts).
class CDraggableArrayController : public QAbstractListModel {
    Q_OBJECT
public:
    explicit CDraggableArrayController(QObject* parent = nullptr);

    const QVariantList& arrangedObjects() const { return m_objects; }
    void setArrangedObjects(const QVariantList& objects);

    QAbstractItemView* tableView() const { return m_tableView; }
    // Shows the list in the view and takes over its drags and drops.
    void setTableView(QAbstractItemView* view);
    // The selected rows of the table, ascending.
    QList<int> selectedRows() const;

    bool allowExternalDrags() const { return m_allowExternalDrags; }
    void setAllowExternalDrags(bool allow) { m_allowExternalDrags = allow; }

    virtual QStringList draggedInTypes() const;
    virtual QStringList draggedOutTypes() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDropActions() const override;
    Qt::DropActions supportedDragActions() const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

private:
    // The controller whose drag made the data, when this process made it.
    static CDraggableArrayController* sourceOf(const QMimeData* data);
    // Drops fall between rows: a drop onto a row goes above it, a drop after the last row
    // (or on no row) at the end.
    int dropRow(int row, const QModelIndex& parent) const;
    void select(int first, int count);

    QVariantList m_objects;
    QPointer<QAbstractItemView> m_tableView;
    bool m_allowExternalDrags = false;
};
