#pragma once

#include <QString>

class QWidget;

// The standard open and save dialogs. Each returns the chosen full path, or empty text when the
// user cancels. The filter is Qt's form ("Testo (*.txt);;Tutti i file (*)").
class FileDialog {
public:
    virtual ~FileDialog() = default;
    // Only an existing file can be chosen.
    virtual QString getOpenFileName(QWidget* owner, const QString& title, const QString& initialFile,
                                    const QString& filter, const QString& initialFolder,
                                    const QString& defaultExtension) = 0;
    // The user is asked before an existing file is chosen.
    virtual QString getSaveFileName(QWidget* owner, const QString& title, const QString& initialFile,
                                    const QString& filter, const QString& initialFolder,
                                    const QString& defaultExtension) = 0;
};

class QtFileDialog : public FileDialog {
public:
    QString getOpenFileName(QWidget* owner, const QString& title, const QString& initialFile,
                            const QString& filter, const QString& initialFolder,
                            const QString& defaultExtension) override;
    QString getSaveFileName(QWidget* owner, const QString& title, const QString& initialFile,
                            const QString& filter, const QString& initialFolder,
                            const QString& defaultExtension) override;
};
