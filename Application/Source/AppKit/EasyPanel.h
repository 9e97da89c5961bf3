// A panel with a dictionary of parameters for its controls, shown or run modally.
#pragma once

#include "Application/Source/Foundation/KeyValueTree.h"

#include <QDialog>

// Controls bind to parameters() (CBinding); ok() ends a modal run with 1 and cancel()
// (and Escape) with 0.
class CEasyPanel : public QDialog {
    Q_OBJECT
public:
    explicit CEasyPanel(QWidget* parent = nullptr);

    CKeyValueTree* parameters() { return &m_parameters; }

    // Shows the panel and answers the code it ends with.
    int runModal();

public slots:
    void open() override;
    void close() { hide(); }
    void ok() { done(1); }
    void cancel() { done(0); }

protected:
    void reject() override { cancel(); }

private:
    CKeyValueTree m_parameters;
};
