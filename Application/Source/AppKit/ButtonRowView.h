// A row of push buttons, like the buttons of an alert.
#pragma once

#include <QList>
#include <QPushButton>
#include <QWidget>

class QHBoxLayout;

// With alignment 1 (the default) buttons are added from the right edge leftwards, so the
// first button added stands rightmost; with alignment 0 from the left edge rightwards.
// A button is as wide as its title needs, and at least 82 pixels.  Tab moves from each
// button to the one added after it.
class CButtonRowView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinimumButtonWidth = 82;

    explicit CButtonRowView(QWidget* parent = nullptr);

    int alignment() const { return m_alignment; }
    // Takes effect for the buttons added afterwards.
    void setAlignment(int alignment) { m_alignment = alignment == 0 ? 0 : 1; }

    // The widget that holds the buttons.
    QWidget* contentView() const { return m_content; }
    // The buttons in the order they were added.
    const QList<QPushButton*>& buttons() const { return m_buttons; }

    QPushButton* addButtonWithTitle(const QString& title);

private:
    int m_alignment = 1;
    QWidget* m_content;
    QHBoxLayout* m_layout;
    QList<QPushButton*> m_buttons;
};
