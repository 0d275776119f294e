/*
 * Drives the options dialog through its own widgets and checks what comes out. Each test builds a
 * fixture holding a shown dialog, a message box that records texts, and engine services whose
 * settings live in a temporary directory. Input goes into the fields, OK is clicked, and the
 * outcome is read from the dialog's result, the recorded messages and the values returned by
 * options() and mailing(). Tests of remembered values then write these to the store, directly or
 * through an engine, and read them back.
 */
#include "app/ServerOptions.h"
#include "app/dlgOptions.h"
#include "engine/clsSendMail.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Stands in for the real message box: show() returns at once, so a click on OK that brings up a
// message doesn't wait for somebody to close it. Parent and icon are dropped.
class NotingMessageBox : public MessageBox {
public:
    void show(QWidget*, const QString& text, Icon) override { shown.append(text); }
    // Texts in the order they were shown; the list grows until a test clears it.
    QStringList shown;
};

// Shares its name with the test suite without a clash, because gtest joins suite and test name
// into the class it generates.
struct OptionsDialog {
    explicit OptionsDialog(const ServerOptions& options = {})
    {
        // Replaces the real settings before a test can build an engine from platform, so tests
        // neither read nor change the settings of the user running them.
        platform.settings = std::make_shared<IniSettingsStore>(store.path());
        gui.messageBox = messages;
        dialog = std::make_unique<dlgOptions>(options, gui);
        // Shown here because isVisible() is true for a child widget only while its window is
        // shown, and the tests rely on it.
        dialog->show();
    }
    // Uses the enum value as the combo box index, so the entries must stand in the order of the
    // clsSendMail modes.
    void choose(int mode) { dialog->cboSecurity->setCurrentIndex(mode); }

    QTemporaryDir store;
    // Not handed to the dialog, which gets only gui; tests use it to build engines and to reach
    // the settings store.
    EngineServices platform = EngineServices::real();
    GuiServices gui = GuiServices::real();
    std::shared_ptr<NotingMessageBox> messages = std::make_shared<NotingMessageBox>();
    // Declared last and so destroyed first, while the services and the directory still exist.
    std::unique_ptr<dlgOptions> dialog;
};

// Every switch starts from the port that belongs to the previous mode: 25, 587, 465 and back to
// 25. 2525 belongs to none of them, so the next switch leaves it alone.
TEST(OptionsDialog, PortFollowsTheSecurityChoiceWhileItHoldsTheUsualPort)
{
    OptionsDialog d;
    EXPECT_EQ(d.dialog->txtPort->value(), 25);
    d.choose(clsSendMail::StartTLS);
    EXPECT_EQ(d.dialog->txtPort->value(), 587);
    d.choose(clsSendMail::ImplicitTLS);
    EXPECT_EQ(d.dialog->txtPort->value(), 465);
    d.choose(clsSendMail::NoTLS);
    EXPECT_EQ(d.dialog->txtPort->value(), 25);

    // A port of the user's own stays.
    d.dialog->txtPort->setValue(2525);
    d.choose(clsSendMail::StartTLS);
    EXPECT_EQ(d.dialog->txtPort->value(), 2525);
    // Port 0 can't be entered, and the upper end is the largest 16-bit number.
    EXPECT_EQ(d.dialog->txtPort->minimum(), 1);
    EXPECT_EQ(d.dialog->txtPort->maximum(), 65535);
}

TEST(OptionsDialog, WarnsOfALoginWithoutSecurityWithoutForbiddingIt)
{
    OptionsDialog d;
    EXPECT_FALSE(d.dialog->lblWarning->isVisible());
    EXPECT_FALSE(d.dialog->txtPassword->isEnabled());
    // A check box reacts only to clicks on its indicator or label, and the default click position
    // is the widget's centre, which may lie beyond a short label. Five pixels from the left edge
    // hits the indicator.
    QTest::mouseClick(d.dialog->chkLogin, Qt::LeftButton, {}, QPoint(5, d.dialog->chkLogin->height() / 2));
    ASSERT_TRUE(d.dialog->chkLogin->isChecked());
    EXPECT_TRUE(d.dialog->lblWarning->isVisible());
    EXPECT_EQ(d.dialog->txtPassword->echoMode(), QLineEdit::Password);
    d.choose(clsSendMail::StartTLS);
    EXPECT_FALSE(d.dialog->lblWarning->isVisible());
    // Brings back the combination that is warned of, so that OK is tried with login on and no
    // encryption.
    d.choose(clsSendMail::NoTLS);
    QTest::mouseClick(d.dialog->cmdOK, Qt::LeftButton);
    EXPECT_EQ(d.dialog->result(), QDialog::Accepted);
    EXPECT_TRUE(d.dialog->options().useAuthentication);
}

// The path lies in a fresh directory and is never created. One message must appear and the dialog
// must stay open for a correction.
TEST(OptionsDialog, CaFileWithoutCertificatesKeepsTheDialogOpen)
{
    QTemporaryDir dir;
    OptionsDialog d;
    d.dialog->txtCAFile->setText(dir.filePath(QStringLiteral("missing.pem")));
    QTest::mouseClick(d.dialog->cmdOK, Qt::LeftButton);
    EXPECT_TRUE(d.dialog->isVisible());
    EXPECT_EQ(d.messages->shown.size(), 1);
}

TEST(OptionsDialog, DkimFieldsAreCheckedAndReachTheEngine)
{
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("dkim.pem"));
    QProcess openssl;
    // Needs the openssl program on the search path. If it can't be started, waitForFinished()
    // returns false and the test stops here, before the dialog is built.
    openssl.start(QStringLiteral("openssl"), {"genpkey", "-algorithm", "ED25519", "-out", key});
    ASSERT_TRUE(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
    OptionsDialog d;
    // Reached by keyboard: the labels' mnemonics lead to the fields.
    d.dialog->activateWindow();
    // Shortcuts and keyboard focus work only in an active window, and activation may come later
    // than the request for it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(d.dialog.get()));
    QTest::keyClick(d.dialog.get(), Qt::Key_D, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), d.dialog->txtDKIMDomain);
    QTest::keyClicks(d.dialog->txtDKIMDomain, QStringLiteral("esempio.it"));
    // Only the domain is filled in, so the check must name what is missing and put the focus on
    // the selector, the next field to complete.
    QTest::mouseClick(d.dialog->cmdOK, Qt::LeftButton);
    EXPECT_TRUE(d.dialog->isVisible());
    ASSERT_EQ(d.messages->shown.size(), 1);
    EXPECT_TRUE(d.messages->shown.first().startsWith(QStringLiteral("Per la firma DKIM servono")));
    EXPECT_EQ(QApplication::focusWidget(), d.dialog->txtDKIMSelector);

    QTest::keyClicks(d.dialog->txtDKIMSelector, QStringLiteral("vandoro"));
    d.dialog->txtDKIMKeyFile->setText(dir.filePath(QStringLiteral("missing.pem")));
    QTest::mouseClick(d.dialog->cmdOK, Qt::LeftButton);
    EXPECT_TRUE(d.dialog->isVisible());
    // The list isn't cleared between the clicks: the second refusal makes it two, and last() is
    // the new text.
    ASSERT_EQ(d.messages->shown.size(), 2);
    EXPECT_TRUE(d.messages->shown.last().startsWith(QStringLiteral("Il file della chiave DKIM non si può usare")));

    d.dialog->txtDKIMKeyFile->setText(key);
    QTest::mouseClick(d.dialog->cmdOK, Qt::LeftButton);
    ASSERT_EQ(d.dialog->result(), QDialog::Accepted);
    clsSendMail mail(d.platform);
    // applyConnection() alone carries the DKIM values; applyLogin() isn't needed for them.
    d.dialog->options().applyConnection(mail);
    EXPECT_EQ(mail.DKIMDomain(), QStringLiteral("esempio.it"));
    EXPECT_EQ(mail.DKIMSelector(), QStringLiteral("vandoro"));
    EXPECT_EQ(mail.DKIMKeyFile(), key);
}

// The values reach the engine and its store; the password reaches the engine only.
TEST(OptionsDialog, ValuesReachTheEngineAndThePasswordNoFile)
{
    const TestCertificates& certificates = TestCertificates::shared();
    ASSERT_TRUE(certificates.ok()) << certificates.error().toStdString();
    // An unmistakable text, so that finding it in a file can only mean the password was written
    // there.
    const QString password = QStringLiteral("never-on-disk-7731");
    OptionsDialog d;
    d.choose(clsSendMail::StartTLS);
    d.dialog->chkLogin->setChecked(true);
    QTest::keyClicks(d.dialog->txtUser, QStringLiteral("alice"));
    QTest::keyClicks(d.dialog->txtPassword, password);
    d.dialog->txtCAFile->setText(certificates.authority());
    QTest::mouseClick(d.dialog->cmdOK, Qt::LeftButton);
    ASSERT_EQ(d.dialog->result(), QDialog::Accepted);

    {
        // The block ends this engine's life before the next one is built, so what the later engine
        // knows must come from the store.
        clsSendMail mail(d.platform);
        // Switched on before the values are applied, so that they are applied to an engine that
        // already remembers its settings.
        mail.setPersistentSettings(true);
        const ServerOptions chosen = d.dialog->options();
        chosen.applyConnection(mail);
        chosen.applyLogin(mail);
        EXPECT_EQ(mail.SMTPPort(), 587);
        EXPECT_EQ(mail.TLSMode(), clsSendMail::StartTLS);
        EXPECT_EQ(mail.TLSCAFile(), certificates.authority());
        EXPECT_TRUE(mail.UseAuthentication());
        EXPECT_EQ(mail.Username(), QStringLiteral("alice"));
        EXPECT_EQ(mail.Password(), password);
        EXPECT_TRUE(mail.pendingErrors().isEmpty());
    }
    clsSendMail later(d.platform);
    const ServerOptions remembered = ServerOptions::fromEngine(later);
    EXPECT_EQ(remembered.port, 587);
    EXPECT_EQ(remembered.tlsMode, clsSendMail::StartTLS);
    EXPECT_TRUE(remembered.useAuthentication);
    EXPECT_EQ(remembered.username, QStringLiteral("alice"));
    EXPECT_EQ(remembered.caFile, certificates.authority());
    // The user name comes back but the password doesn't, so it has to be entered again.
    EXPECT_TRUE(remembered.password.isEmpty());

    int files = 0;
    for (QDirIterator it(d.store.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        ++files;
        // Shows that this is the file with the saved settings; without it, the password checks
        // could pass on an unrelated file.
        EXPECT_TRUE(content.contains("TLSMode")) << file.fileName().toStdString();
        EXPECT_FALSE(content.contains(password.toUtf8())) << file.fileName().toStdString();
        // Base64 is only another spelling of the password, so that form counts as written to disk
        // too.
        EXPECT_FALSE(content.contains(password.toUtf8().toBase64())) << file.fileName().toStdString();
    }
    // With no file at all the loop body would never run and its checks would prove nothing.
    EXPECT_EQ(files, 1);
}

}

TEST(OptionsDialog, ListHeaderAndPersonalFieldsAreCheckedAndRemembered)
{
    OptionsDialog d;
    // One set of field values with a single mistake, and a part of the message that must name it.
    struct Entry {
        QString mailto, listId, url, test;
        bool personal;
        const char* says;
    };
    // The third row's address is well formed but holds {{email}}, which needs one mail per
    // recipient; the same address is accepted below with personal on. The fourth has personal on,
    // so only its ftp scheme is wrong.
    const Entry refused[] = {
        {"via esempio.it", {}, {}, {}, false, "L'indirizzo per la disiscrizione non è valido"},
        {{}, "Notizie", {}, {}, false, "Il List-Id non è valido"},
        {{}, {}, "https://esempio.it/via?e={{email}}", {}, false, "vale solo con una mail per destinatario"},
        {{}, {}, "ftp://esempio.it/via", {}, true, "deve cominciare con https://"},
        {{}, {}, {}, "prova", false, "L'indirizzo per la prova non è valido"},
    };
    // Each pass sets all five inputs, so no mistake carries over from the row before, and clears
    // the messages, so the count of one belongs to this row.
    for (const Entry& e : refused) {
        d.dialog->txtUnsubscribeMailto->setText(e.mailto);
        d.dialog->txtListId->setText(e.listId);
        d.dialog->txtUnsubscribeUrl->setText(e.url);
        d.dialog->txtTestAddress->setText(e.test);
        d.dialog->chkPersonal->setChecked(e.personal);
        d.messages->shown.clear();
        QTest::mouseClick(d.dialog->cmdOK, Qt::LeftButton);
        EXPECT_TRUE(d.dialog->isVisible()) << e.says;
        ASSERT_EQ(d.messages->shown.size(), 1) << e.says;
        EXPECT_TRUE(d.messages->shown.first().contains(QString::fromUtf8(e.says))) << d.messages->shown.first().toStdString();
    }
    // The surrounding spaces are deliberate: the value read back below has none.
    d.dialog->txtUnsubscribeMailto->setText(" via@esempio.it ");
    d.dialog->txtListId->setText("Notizie <notizie.esempio.it>");
    d.dialog->txtUnsubscribeUrl->setText("https://esempio.it/via?e={{email}}");
    d.dialog->txtTestAddress->setText("prova@esempio.it");
    d.dialog->chkPersonal->setChecked(true);
    QTest::mouseClick(d.dialog->cmdOK, Qt::LeftButton);
    ASSERT_EQ(d.dialog->result(), QDialog::Accepted);
    d.dialog->mailing().write(*d.platform.settings);
    const MailingSettings read = MailingSettings::read(*d.platform.settings);
    EXPECT_EQ(read.unsubscribeMailto, "via@esempio.it");
    EXPECT_EQ(read.listId, "Notizie <notizie.esempio.it>");
    EXPECT_EQ(read.unsubscribeUrl, "https://esempio.it/via?e={{email}}");
    EXPECT_EQ(read.testAddress, "prova@esempio.it");
    EXPECT_TRUE(read.personal);
    // The temporary directory lives until the end of this statement, so the read finds an existing
    // but empty store and yields the defaults.
    const MailingSettings defaults = MailingSettings::read(IniSettingsStore(QTemporaryDir().path()));
    EXPECT_FALSE(defaults.personal);
    EXPECT_TRUE(defaults.unsubscribeMailto.isEmpty() && defaults.listId.isEmpty());
}

TEST(OptionsDialog, ProviderChoiceFillsTheLimitsAndKeepsTheUsersOwn)
{
    OptionsDialog d;
    dlgOptions& o = *d.dialog;
    // The entry's data holds the key that is stored, apart from the caption the user sees.
    ASSERT_EQ(o.cboProvider->currentData().toString(), "custom");
    EXPECT_EQ(o.txtMailsPerMinute->text(), "nessun limite");
    o.txtMailsPerMinute->setValue(12);
    o.txtRecipientsPerHour->setValue(400);

    struct Entry {
        const char* caption;
        int perMinute, perHour, perDay;
        bool readOnly;
        const char* source;
    };
    // The custom entry comes last on purpose: 12 and 400 must return after both presets have shown
    // their own numbers in the same fields.
    const Entry entries[] = {
        {"Google Workspace (Gmail)", 0, 0, 10000, true, "Gmail sending limits in Google Workspace"},
        {"Microsoft 365", 30, 0, 10000, true, "Exchange Online limits"},
        {"Personalizzato", 12, 400, 0, false, "0 vuol dire nessun limite"},
    };
    for (const Entry& e : entries) {
        o.cboProvider->setCurrentIndex(o.cboProvider->findText(e.caption));
        EXPECT_EQ(o.txtMailsPerMinute->value(), e.perMinute) << e.caption;
        EXPECT_EQ(o.txtRecipientsPerHour->value(), e.perHour) << e.caption;
        EXPECT_EQ(o.txtRecipientsPerDay->value(), e.perDay) << e.caption;
        EXPECT_EQ(o.txtRecipientsPerDay->isReadOnly(), e.readOnly) << e.caption;
        EXPECT_TRUE(o.lblProviderSource->text().contains(e.source)) << o.lblProviderSource->text().toStdString();
        // The dialog does not grow with the text: it must fit the room it has.
        QLabel* source = o.lblProviderSource;
        // heightForWidth() gives the height the wrapped text needs at the label's present width; a
        // lower label would cut it off.
        EXPECT_GE(source->height(), source->heightForWidth(source->width())) << e.caption;
    }

    // A preset goes out alone; the effective limits are the preset's.
    o.cboProvider->setCurrentIndex(o.cboProvider->findText("Microsoft 365"));
    // The user's 12 and 400 stay out of the result: the stored fields are 0, while limits() looks
    // up 30 and 10000 from the provider.
    const MailingSettings preset = o.mailing();
    EXPECT_EQ(preset.provider, "microsoft365");
    EXPECT_EQ(preset.mailsPerMinute, 0);
    EXPECT_EQ(preset.recipientsPerHour, 0);
    EXPECT_EQ(preset.limits().mailsPerMinute, 30);
    EXPECT_EQ(preset.limits().recipientsPerDay, 10000);
}

TEST(OptionsDialog, LimitsAndRetriesAreRememberedAndReadBack)
{
    OptionsDialog d;
    MailingSettings chosen;
    chosen.provider = "custom";
    chosen.mailsPerMinute = 20;
    chosen.recipientsPerHour = 900;
    chosen.recipientsPerDay = 5000;
    chosen.retries = 2;
    chosen.retryDelaySeconds = 120;
    chosen.connections = 3;
    chosen.excludeRefused = true;
    chosen.write(*d.platform.settings);

    // The dialog was built before these values were stored, so they are handed to it explicitly.
    d.dialog->setMailing(MailingSettings::read(*d.platform.settings));
    EXPECT_EQ(d.dialog->txtRetryDelay->text(), "120 secondi");
    EXPECT_EQ(d.dialog->txtConnections->value(), 3);
    // Beyond the range: the nearest end.
    d.dialog->txtConnections->setValue(9);
    EXPECT_EQ(d.dialog->txtConnections->value(), 8);
    d.dialog->txtConnections->setValue(0);
    EXPECT_EQ(d.dialog->txtConnections->value(), 1);
    // The range checks left 1 in the field; 3 is restored for the comparison after the read.
    d.dialog->txtConnections->setValue(3);
    EXPECT_TRUE(d.dialog->chkExcludeRefused->isChecked());
    QTest::mouseClick(d.dialog->cmdOK, Qt::LeftButton);
    ASSERT_EQ(d.dialog->result(), QDialog::Accepted);
    d.dialog->mailing().write(*d.platform.settings);
    const MailingSettings read = MailingSettings::read(*d.platform.settings);
    EXPECT_EQ(read.provider, "custom");
    EXPECT_EQ(read.mailsPerMinute, 20);
    EXPECT_EQ(read.recipientsPerHour, 900);
    EXPECT_EQ(read.recipientsPerDay, 5000);
    EXPECT_EQ(read.retries, 2);
    EXPECT_EQ(read.retryDelaySeconds, 120);
    EXPECT_EQ(read.connections, 3);
    EXPECT_TRUE(read.excludeRefused);
}
