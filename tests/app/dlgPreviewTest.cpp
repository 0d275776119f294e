/*
 * Checks the preview of a mailing's first mail. A SendRun is built from inputs and a recipient
 * list, dlgPreview takes it, and the tests read the labels and the text document it fills. They
 * cover personal HTML mails, plain batches, and which images the document may load, where
 * FirstMail() also shows the body and the image table directly.
 */
#include "app/dlgPreview.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

namespace {

// Rows of fields belong to recipients by position, so the first row goes with the first address.
// The angle brackets in the first name show whether values are escaped when they are put into
// HTML.
SendRun::Inputs personalHtml(const QString& message)
{
    SendRun::Inputs inputs;
    inputs.from = "redazione@esempio.it";
    inputs.fromName = "Redazione";
    inputs.subject = "Per {{Nome}} #";
    inputs.message = message;
    inputs.asHtml = true;
    inputs.personal = true;
    inputs.addressColumn = "Email";
    inputs.fieldNames = {"Nome"};
    inputs.fields = {{"Mario <Rossi>"}, {"Anna Bianchi"}};
    return inputs;
}

const QStringList kTwoRecipients{"mario.rossi@esempio.it", "anna.bianchi@esempio.it"};

}

TEST(dlgPreview, ShowsTheFirstRecipientsMailWithItsHtmlRendered)
{
    const SendRun run(personalHtml("<p>Ciao <b>{{Nome}}</b>,</p>\r\n<p>le notizie.</p>\r\n"), kTwoRecipients);
    dlgPreview dialog(run);

    EXPECT_EQ(dialog.windowTitle(), "Anteprima");
    EXPECT_EQ(dialog.lblFrom->text(), "Redazione <redazione@esempio.it>");
    EXPECT_EQ(dialog.lblTo->text(), "Mario <Rossi> <mario.rossi@esempio.it>");
    // The placeholder takes the first row's name and # becomes the mail's number, 1.
    EXPECT_EQ(dialog.lblSubject->text(), "Per Mario <Rossi> 1");
    const QTextDocument* document = dialog.txtBody->document();
    const QString text = document->toPlainText();
    EXPECT_TRUE(text.contains("Ciao Mario <Rossi>,")) << text.toStdString();
    EXPECT_TRUE(text.contains("le notizie.")) << text.toStdString();
    EXPECT_FALSE(text.contains("<p>")) << text.toStdString();
    // The name is drawn in bold, as the markup asks.
    const QTextBlock first = document->firstBlock();
    // Stays false if no fragment holds the name, so a missing name fails as well.
    bool bold = false;
    for (auto it = first.begin(); !it.atEnd(); ++it)
        if (it.fragment().text().contains("Mario"))
            bold = it.fragment().charFormat().fontWeight() == QFont::Bold;
    EXPECT_TRUE(bold);
}

TEST(dlgPreview, PlainTextIsShownAsItIsAndBatchesHaveNoRecipientLine)
{
    SendRun::Inputs inputs;
    inputs.from = "redazione@esempio.it";
    inputs.subject = "Notizie #";
    inputs.message = "Scrivete <b>qui</b>\r\n{{Nome}} resta com'è\r\n";
    // One list entry with two addresses is one batch mail. Personal is not set, so {{Nome}} stays
    // as typed.
    const SendRun run(inputs, {"a@esempio.it;b@esempio.it"});
    dlgPreview dialog(run);
    EXPECT_EQ(dialog.lblFrom->text(), "redazione@esempio.it");
    // isHidden() rather than isVisible(): this dialog is never shown, so isVisible() would be
    // false for every label.
    EXPECT_TRUE(dialog.lblTo->isHidden());
    EXPECT_EQ(dialog.lblSubject->text(), "Notizie 1");
    EXPECT_EQ(dialog.txtBody->document()->toPlainText(), "Scrivete <b>qui</b>\n{{Nome}} resta com'è\n");
}

// An attached image the HTML names is drawn from the attachment; an external one is not fetched
// and a file the mail does not carry is not read.
TEST(dlgPreview, OnlyTheAttachedImagesAreLoaded)
{
    QTemporaryDir dir;
    // The odd 7 by 5 size lets the loaded image be recognised later.
    QImage logo(7, 5, QImage::Format_RGB32);
    logo.fill(Qt::red);
    const QString logoPath = dir.filePath("logo.png");
    ASSERT_TRUE(logo.save(logoPath));
    const QString otherPath = dir.filePath("altro.png");
    // This file really exists, so an empty result for it means it wasn't read, not that it was
    // missing.
    ASSERT_TRUE(logo.save(otherPath));
    // Plays the external host: an attempt to fetch the image would show up as a connection.
    QTcpServer web;
    ASSERT_TRUE(web.listen(QHostAddress::LocalHost));
    const QString external = QStringLiteral("http://127.0.0.1:%1/pixel.png").arg(web.serverPort());

    // The folder in immagini/logo.png doesn't match the attachment's path; the file name alone
    // links them, and the source becomes cid:logo.png.
    SendRun::Inputs inputs = personalHtml(QStringLiteral("<p><img src=\"immagini/logo.png\"><img src=\"%1\">"
                                                         "<img src=\"%2\"></p>\r\n")
                                              .arg(external, otherPath));
    inputs.attachment = logoPath + ";";
    const SendRun run(inputs, kTwoRecipients);
    const PreviewMail mail = FirstMail(run);
    EXPECT_TRUE(mail.body.contains("src=\"cid:logo.png\"")) << mail.body.toStdString();
    EXPECT_EQ(mail.images.value("logo.png"), logoPath);

    dlgPreview dialog(run);
    dialog.show();
    // Runs the event loop so that a load started by showing the dialog has time to reach the
    // server.
    QTest::qWait(100);
    QTextDocument* document = dialog.txtBody->document();
    EXPECT_EQ(document->resource(QTextDocument::ImageResource, QUrl("cid:logo.png")).value<QImage>().size(),
              QSize(7, 5));
    // Tries the file outside the mail as a bare path, a file URL and a relative name, since each
    // could be resolved differently.
    for (const QUrl& url : {QUrl(external), QUrl(otherPath), QUrl::fromLocalFile(otherPath), QUrl("altro.png")})
        EXPECT_TRUE(document->resource(QTextDocument::ImageResource, url).value<QImage>().isNull()) << url.toString().toStdString();
    EXPECT_FALSE(web.hasPendingConnections());
    // Waits a little longer for a late connection; false means that none came.
    EXPECT_FALSE(web.waitForNewConnection(50));
}
