/*
 * Runs Qt's file dialog for both opening and saving. The two methods differ only in the accept
 * mode they pass to runDialog, which sets up a fresh dialog, waits for the user and returns one
 * cleaned path or empty text.
 */
#include "desktop/FileDialog.h"

#include <QDir>
#include <QFileDialog>

namespace {

QString runDialog(QFileDialog::AcceptMode mode, QWidget* owner, const QString& title,
                  const QString& initialFile, const QString& filter, const QString& initialFolder,
                  const QString& defaultExtension)
{
    QFileDialog dialog(owner, title, initialFolder, filter);
    dialog.setAcceptMode(mode);
    // Saving must accept a name that does not exist yet, which ExistingFile would refuse.
    dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile
                                                       : QFileDialog::AnyFile);
    dialog.setDefaultSuffix(defaultExtension);
    if (!initialFile.isEmpty())
        dialog.selectFile(initialFile);
    // The emptiness check also protects constFirst below, which needs at least one entry.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    // Redundant parts are removed: "/a//b/../c.txt" becomes "/a/c.txt".
    return QDir::cleanPath(dialog.selectedFiles().constFirst());
}

}

QString QtFileDialog::getOpenFileName(QWidget* owner, const QString& title, const QString& initialFile,
                                      const QString& filter, const QString& initialFolder,
                                      const QString& defaultExtension)
{
    return runDialog(QFileDialog::AcceptOpen, owner, title, initialFile, filter, initialFolder,
                     defaultExtension);
}

QString QtFileDialog::getSaveFileName(QWidget* owner, const QString& title, const QString& initialFile,
                                      const QString& filter, const QString& initialFolder,
                                      const QString& defaultExtension)
{
    return runDialog(QFileDialog::AcceptSave, owner, title, initialFile, filter, initialFolder,
                     defaultExtension);
}
