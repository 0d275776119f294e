/*
 * Builds a fresh box for each call, runs it until the user closes it and, where a result is
 * wanted, derives it from the clicked button. The two methods that return a value give true for
 * one specific button only, so dismissing the box counts as false.
 */
#include "desktop/MessageBox.h"

#include <QMessageBox>
#include <QPushButton>

namespace {

QMessageBox::Icon qtIcon(MessageBox::Icon icon)
{
    switch (icon) {
    case MessageBox::Critical:
        return QMessageBox::Critical;
    case MessageBox::Warning:
        return QMessageBox::Warning;
    case MessageBox::NoIcon:
        return QMessageBox::NoIcon;
    case MessageBox::Question:
        return QMessageBox::Question;
    case MessageBox::Information:
        break;
    }
    // Placed after the switch so that a value outside the enum still gets an icon.
    return QMessageBox::Information;
}

}

void QtMessageBox::show(QWidget* owner, const QString& text, Icon icon)
{
    QMessageBox box(qtIcon(icon), QStringLiteral("Vandoro"), text, QMessageBox::Ok, owner);
    // Server replies such as "550 <a@b.it> refused" must show as written, not as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// The buttons are named in Italian whatever the system's language, as every text of the window.
bool QtMessageBox::ask(QWidget* owner, const QString& text, Icon icon)
{
    QMessageBox box(qtIcon(icon), QStringLiteral("Vandoro"), text, QMessageBox::NoButton, owner);
    box.setTextFormat(Qt::PlainText);
    QPushButton* yes = box.addButton(QStringLiteral("Sì"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("No"), QMessageBox::NoRole);
    // Enter answers "Sì" at first, while Escape and the title bar count as "No".
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

bool QtMessageBox::showWithAction(QWidget* owner, const QString& text, const QString& action, Icon icon)
{
    QMessageBox box(qtIcon(icon), QStringLiteral("Vandoro"), text, QMessageBox::NoButton, owner);
    box.setTextFormat(Qt::PlainText);
    QPushButton* step = box.addButton(action, QMessageBox::ActionRole);
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    // OK is both the default and the escape button, so the extra step has to be chosen
    // deliberately.
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
    return box.clickedButton() == step;
}
