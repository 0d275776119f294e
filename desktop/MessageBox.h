#pragma once

#include <QString>

class QWidget;

// Modal message boxes titled "Vandoro".
class MessageBox {
public:
    enum Icon { Information, Warning, Critical, NoIcon };
    virtual ~MessageBox() = default;
    virtual void show(QWidget* owner, const QString& text, Icon icon = Information) = 0;
};

class QtMessageBox : public MessageBox {
public:
    void show(QWidget* owner, const QString& text, Icon icon) override;
};
