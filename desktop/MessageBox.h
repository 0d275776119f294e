#pragma once

#include <QString>

class QWidget;

// Modal message boxes titled "Vandoro".
class MessageBox {
public:
    enum Icon { Information, Warning, Critical, NoIcon, Question };
    virtual ~MessageBox() = default;
    virtual void show(QWidget* owner, const QString& text, Icon icon = Information) = 0;
    // A question answered with "Sì" or "No"; true for "Sì". A box that cannot ask shows the
    // text and takes it as "No".
    virtual bool ask(QWidget* owner, const QString& text, Icon icon = Question)
    {
        show(owner, text, icon);
        return false;
    }
    // A message with "OK" and a button for one more step (its text given); true when that
    // button closed the box. A box without it shows the text and takes it as "OK".
    virtual bool showWithAction(QWidget* owner, const QString& text, const QString& action, Icon icon = Information)
    {
        (void)action;
        show(owner, text, icon);
        return false;
    }
};

class QtMessageBox : public MessageBox {
public:
    void show(QWidget* owner, const QString& text, Icon icon) override;
    bool ask(QWidget* owner, const QString& text, Icon icon) override;
    bool showWithAction(QWidget* owner, const QString& text, const QString& action, Icon icon) override;
};
