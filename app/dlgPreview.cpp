#include "app/dlgPreview.h"

#include "engine/HtmlEmbedding.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

namespace {

QString mailbox(const QString& name, const QString& address)
{
    return name.isEmpty() ? address : QStringLiteral("%1 <%2>").arg(name, address);
}

// A browser that loads only the attached images the message names: an external image is not
// fetched and no other file is read, so the preview shows what the mail itself carries.
class PreviewBrowser : public QTextBrowser {
public:
    PreviewBrowser(QMap<QString, QString> images, QWidget* parent)
        : QTextBrowser(parent), m_images(std::move(images))
    {
    }

    // Never an empty QVariant: the document would then read the name as a local file itself.
    QVariant loadResource(int type, const QUrl& name) override
    {
        if (type != QTextDocument::ImageResource)
            return QVariant(QByteArray());
        if (name.scheme() != QStringLiteral("cid"))
            return QVariant(QImage());
        return QVariant(QImage(m_images.value(name.path())));
    }

private:
    QMap<QString, QString> m_images;
};

// Qt's rich text loads an image that no resource gives straight from the disk, by its name:
// every image that is no attached one is pointed at an empty "cid:" name before the document
// is laid out, so that it shows as missing, as in the reader's mail.
void dropOtherImages(QTextDocument& document)
{
    QList<std::pair<int, int>> ranges;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextImageFormat image = fragment.charFormat().toImageFormat();
            if (image.isValid() && !image.name().startsWith(QStringLiteral("cid:")))
                ranges.append({fragment.position(), fragment.length()});
        }
    }
    QTextCursor cursor(&document);
    for (const auto& [position, length] : ranges) {
        cursor.setPosition(position);
        cursor.setPosition(position + length, QTextCursor::KeepAnchor);
        QTextImageFormat image = cursor.charFormat().toImageFormat();
        image.setName(QStringLiteral("cid:"));
        cursor.setCharFormat(image);
    }
}

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Names and subjects come from the user's files: never drawn as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}

PreviewMail FirstMail(const SendRun& run)
{
    const SendRun::Inputs& inputs = run.inputs();
    PreviewMail mail;
    mail.from = mailbox(inputs.fromName, inputs.from);
    mail.asHtml = inputs.asHtml;
    mail.subject = MailSubject(inputs.subject, 0);
    mail.body = inputs.message;
    if (inputs.personal) {
        const MergeValues recipient = run.Recipient(0);
        mail.to = mailbox(recipient.displayName(), recipient.address);
        mail.subject = MergeText(mail.subject, recipient, MergeEscape::None);
        mail.body = MergeText(mail.body, recipient, inputs.asHtml ? MergeEscape::Html : MergeEscape::None);
    }
    if (!mail.asHtml)
        return mail;
    // As the composer embeds them: a src or background that names an attached image.
    for (const QString& entry : inputs.attachment.split(u';', Qt::SkipEmptyParts)) {
        const QString path = entry.trimmed();
        const QString fileName = QFileInfo(path).fileName();
        if (fileName.isEmpty() || QImageReader::imageFormat(path).isEmpty())
            continue;
        if (EmbedReferences(mail.body, fileName))
            mail.images.insert(fileName, path);
    }
    return mail;
}

dlgPreview::dlgPreview(const SendRun& run, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Anteprima"));
    const PreviewMail mail = FirstMail(run);

    auto* form = new QFormLayout;
    lblFrom = plainLabel(mail.from, this);
    form->addRow(QStringLiteral("Da:"), lblFrom);
    lblTo = plainLabel(mail.to, this);
    if (!mail.to.isEmpty())
        form->addRow(QStringLiteral("A:"), lblTo);
    else
        lblTo->hide();
    lblSubject = plainLabel(mail.subject, this);
    form->addRow(QStringLiteral("Oggetto:"), lblSubject);

    txtBody = new PreviewBrowser(mail.images, this);
    txtBody->setOpenLinks(false);
    txtBody->setOpenExternalLinks(false);
    // The browser is the document's parent, which gives the document its images.
    auto* document = new QTextDocument(txtBody);
    if (mail.asHtml) {
        document->setHtml(mail.body);
        dropOtherImages(*document);
    } else {
        document->setPlainText(mail.body);
    }
    txtBody->setDocument(document);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(txtBody, 1);
    layout->addWidget(buttons);
    resize(640, 520);
}
