#pragma once

#include "app/SendRun.h"

#include <QDialog>
#include <QMap>
#include <QString>

class QLabel;
class QTextBrowser;

// The first mail of a run as its reader will see it: sender, subject and text, with the merge
// fields of the first recipient in personal mails.
struct PreviewMail {
    QString from;
    // The recipient shown in To: in personal mails; empty for blind copies.
    QString to;
    QString subject;
    // HTML with its references to attached images turned into "cid:" names, or plain text.
    QString body;
    bool asHtml = false;
    // The attached images the HTML refers to: "cid:" name to file path.
    QMap<QString, QString> images;
};
PreviewMail FirstMail(const SendRun& run);

// "Anteprima": shows FirstMail. HTML is drawn by Qt's rich text; only the attached images it
// names are loaded, nothing from the network or from other files, and links are not followed.
class dlgPreview : public QDialog {
    Q_OBJECT
public:
    explicit dlgPreview(const SendRun& run, QWidget* parent = nullptr);

    QLabel* lblFrom = nullptr;
    QLabel* lblTo = nullptr;
    QLabel* lblSubject = nullptr;
    QTextBrowser* txtBody = nullptr;
};
