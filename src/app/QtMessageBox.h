#pragma once

#include "core/MessagePort.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>

// The program's message boxes: modal, OK only, titled KM_Backup. Events go on while one is open.
class QtMessageBox final : public MessagePort {
public:
    ~QtMessageBox() override;

    // The window the boxes belong to at the moment they open, or none.
    void setParentWindow(std::function<QWidget*()> parent) { m_parent = std::move(parent); }
    void showMessage(const QString& text, MessageIcon icon) override;
    void showAndContinue(const QString& text, MessageIcon icon) override;

    // The box of showAndContinue() while it is open.
    QMessageBox* openBox() const { return m_openBox; }

private:
    QWidget* parentWindow() const;

    std::function<QWidget*()> m_parent;
    QPointer<QMessageBox> m_openBox;
};
