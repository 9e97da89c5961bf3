/*
 * Lays out push buttons of at least a minimum width in a content widget whose inner horizontal
 * layout holds one stretch. Where each new button goes relative to that stretch decides which edge
 * the row grows from.
 */
#include "Application/Source/AppKit/ButtonRowView.h"

#include <QHBoxLayout>

CButtonRowView::CButtonRowView(QWidget* parent)
    : QWidget(parent), m_content(new QWidget(this)), m_layout(new QHBoxLayout(m_content))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_content);
    m_layout->addStretch(1);
}

QPushButton* CButtonRowView::addButtonWithTitle(const QString& title)
{
    auto* button = new QPushButton(title, m_content);
    // Not auto-default, so a focused button does not become the default button for Return.
    button->setAutoDefault(false);
    button->setFixedWidth(std::max(kMinimumButtonWidth, button->sizeHint().width()));
    // The stretch fills the far side: [stretch][newest]...[first] for right-to-left rows,
    // [first]...[newest][stretch] for left-to-right ones.
    int stretch = 0;
    // Finds the stretch, the first item without a widget. Example, alignment 1: adding A then B
    // gives [stretch, A], then [stretch, B, A]. Alignment 0 gives [A, stretch], then [A, B,
    // stretch].
    while (m_layout->itemAt(stretch)->widget())
        ++stretch;
    m_layout->insertWidget(m_alignment == 1 ? stretch + 1 : stretch, button);
    if (!m_buttons.isEmpty())
        setTabOrder(m_buttons.last(), button);
    m_buttons.append(button);
    return button;
}
