#pragma once

#include "app/MailingSettings.h"
#include "app/ServerOptions.h"
#include "desktop/GuiServices.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

// The "Opzioni..." dialog: port, security, login and extra certificate authority of the SMTP
// server, what goes with every mail, the sending limits and retries, and the DKIM signature's
// domain, selector and key file. It edits a copy of the options given; options() and mailing()
// read them back after OK.
class dlgOptions : public QDialog {
    Q_OBJECT
public:
    explicit dlgOptions(const ServerOptions& options, const GuiServices& gui = GuiServices::real(),
                        QWidget* parent = nullptr);

    ServerOptions options() const;
    // The choices for every mail of a run, in their own group of the dialog.
    void setMailing(const MailingSettings& mailing);
    MailingSettings mailing() const;
    // The server and sender the delivery check uses: the main window's, which this dialog
    // does not edit.
    void setCheckTarget(const QString& server, const QString& from);

    QSpinBox* txtPort = nullptr;
    QComboBox* cboSecurity = nullptr;
    QCheckBox* chkLogin = nullptr;
    QLineEdit* txtUser = nullptr;
    QLineEdit* txtPassword = nullptr;
    QLineEdit* txtCAFile = nullptr;
    QPushButton* cmdBrowseCA = nullptr;
    QLabel* lblWarning = nullptr;
    QLineEdit* txtExclusionFile = nullptr;
    QPushButton* cmdBrowseExclusion = nullptr;
    QCheckBox* chkTextPart = nullptr;
    // The list headers: the address that unsubscribes and the List-Id.
    QLineEdit* txtUnsubscribeMailto = nullptr;
    QLineEdit* txtListId = nullptr;
    // Personal mails, their one-click unsubscribe link, and the address of "Prova".
    QCheckBox* chkPersonal = nullptr;
    QLineEdit* txtUnsubscribeUrl = nullptr;
    QLineEdit* txtTestAddress = nullptr;
    // The sending limits: a provider's preset, whose limits show read-only, or the user's own
    // ("Personalizzato"); 0 is no limit. Then the retries of a temporary failure and the
    // exclusion of unknown users.
    QGroupBox* fraLimits = nullptr;
    QComboBox* cboProvider = nullptr;
    QLabel* lblProviderSource = nullptr;
    QSpinBox* txtMailsPerMinute = nullptr;
    QSpinBox* txtRecipientsPerHour = nullptr;
    QSpinBox* txtRecipientsPerDay = nullptr;
    QSpinBox* txtRetries = nullptr;
    QSpinBox* txtRetryDelay = nullptr;
    // Sessions to the server that send parts of a run at the same time (1..8).
    QSpinBox* txtConnections = nullptr;
    QCheckBox* chkExcludeRefused = nullptr;
    // DKIM signing: domain, selector and private key file.
    QGroupBox* fraDKIM = nullptr;
    QLineEdit* txtDKIMDomain = nullptr;
    QLineEdit* txtDKIMSelector = nullptr;
    QLineEdit* txtDKIMKeyFile = nullptr;
    QPushButton* cmdBrowseDKIMKey = nullptr;
    // "Verifica invio": runs the delivery check with the dialog's current values and shows its
    // table in a dialog of its own (object name "dlgVerificaInvio").
    QPushButton* cmdCheck = nullptr;
    QPushButton* cmdOK = nullptr;
    QPushButton* cmdCancel = nullptr;

    // The warning shown when the login would go out without TLS.
    static const QString WarningText;

public slots:
    // Refuses a certificate file that holds no certificate, with a message, and stays open.
    void accept() override;

private:
    void cboSecurity_Changed(int index);
    void cboProvider_Changed(int index);
    // The limit fields as the provider has them: its preset, read-only, or the user's own.
    void ShowProviderLimits();
    void cmdBrowseCA_Click();
    void cmdBrowseExclusion_Click();
    void cmdBrowseDKIMKey_Click();
    void cmdCheck_Click();
    // The DKIM fields' problem as a message for the user, or empty when they can be used.
    QString DkimProblem() const;
    void UpdateLoginControls();

    GuiServices m_gui;
    int m_previousMode = 0;
    // The user's own limits, kept while a preset shows in their place.
    LimitSettings m_ownLimits;
    QString m_shownProvider = QStringLiteral("custom");
    QString m_checkServer;
    QString m_checkFrom;
};
