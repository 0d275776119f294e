#include "desktop/MessageBox.h"

#include <QMessageBox>

void QtMessageBox::show(QWidget* owner, const QString& text, Icon icon)
{
    const QMessageBox::Icon qtIcon = icon == Critical   ? QMessageBox::Critical
                                     : icon == Warning  ? QMessageBox::Warning
                                     : icon == NoIcon   ? QMessageBox::NoIcon
                                                        : QMessageBox::Information;
    QMessageBox box(qtIcon, QStringLiteral("Vandoro"), text, QMessageBox::Ok, owner);
    // Server replies such as "550 <a@b.it> refused" must show as written, not as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
