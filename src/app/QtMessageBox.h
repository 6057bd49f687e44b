#pragma once

#include "core/MessagePort.h"

#include <QPointer>
#include <QWidget>

// The program's message boxes: modal, OK only, titled KM_Backup. Events go on while one is open.
class QtMessageBox final : public MessagePort {
public:
    void setParentWindow(QWidget* parent) { m_parent = parent; }
    void showMessage(const QString& text, MessageIcon icon) override;

private:
    QPointer<QWidget> m_parent;
};
