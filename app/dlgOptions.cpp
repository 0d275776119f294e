/*
 * Builds the options dialog in code, fills its fields from a ServerOptions and a MailingSettings,
 * and reads them back into fresh copies through options() and mailing(). The widgets hold the
 * edited state; beside them only the previous security mode, the shown provider and the user's own
 * limits are kept, because the change handlers need to know what was selected before. Pressing OK
 * runs accept(), which checks the fields one group after another and closes the dialog only when
 * none has a problem. The delivery check works on the current field values without closing the
 * dialog or needing OK first.
 */
#include "app/dlgOptions.h"

#include "app/DeliveryCheck.h"
#include "app/SendRun.h"
#include "engine/AddressValidation.h"
#include "engine/DkimSigner.h"
#include "engine/clsSendMail.h"
#include "platform/TlsCertificates.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QTableWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The providers of the limits' choice, in its order, with where their preset comes from.
struct ProviderChoice {
    // The stable identifier: stored as the combo box's item data and written to
    // MailingSettings::provider. The handlers compare it with the literal "custom", so renaming
    // that key here alone would break the switch between own limits and presets.
    const char* key;
    const char* caption;
    // UTF-8 text shown under the combo box. The longest one also decides the room reserved for the
    // label.
    const char* source;
};
// The figures in these texts are prose for the user; the numbers put in the fields come from
// ProviderPreset(), so the two must be changed together. A key that IsKnownProvider() accepts must
// also have an entry here, or findData() in setMailing() gives -1 and the combo box shows no
// selection.
constexpr ProviderChoice kProviders[] = {
    {"gmail", "Google Workspace (Gmail)",
     "Limiti pubblicati da Google nella pagina \"Gmail sending limits in Google Workspace\" (letta a dicembre "
     "2026): 10.000 destinatari e 2.000 mail ogni 24 ore, 100 destinatari per mail."},
    {"microsoft365", "Microsoft 365",
     "Limiti pubblicati da Microsoft nella pagina \"Exchange Online limits\" (letta a dicembre 2026): 30 mail al "
     "minuto e 10.000 destinatari al giorno."},
    {"custom", "Personalizzato", "Limiti scelti qui; 0 vuol dire nessun limite."},
};

// Makes a spin box owned by its parent. A spin box shows its special text in place of its minimum,
// so noLimit appears exactly when the value equals low: with a range from 0, a value of 0 reads
// "nessun limite" and 1 reads "1". Left out, as for the retries, the minimum shows as a plain
// number.
QSpinBox* numberField(QWidget* parent, int low, int high, const QString& noLimit = {})
{
    auto* field = new QSpinBox(parent);
    field->setRange(low, high);
    field->setSpecialValueText(noLimit);
    return field;
}

}

const QString dlgOptions::WarningText =
    QStringLiteral("Attenzione: senza sicurezza la password viaggia in chiaro sulla rete.");

// Creates the widgets, lays them out, then loads the given options and only afterwards connects
// the security and login handlers. The mailing fields start from the defaults of MailingSettings
// until the caller uses setMailing().
dlgOptions::dlgOptions(const ServerOptions& options, const GuiServices& gui, QWidget* parent)
    : QDialog(parent), m_gui(gui)
{
    setWindowTitle(QStringLiteral("Opzioni"));
    setModal(true);

    txtPort = new QSpinBox(this);
    txtPort->setRange(1, 65535);
    txtPort->setGroupSeparatorShown(false);
    cboSecurity = new QComboBox(this);
    // The order is part of the data: an item's index is used directly as the tlsMode value, both
    // when loading and in options(). Inserting or moving an entry without the matching clsSendMail
    // constants would select another mode than the one displayed.
    cboSecurity->addItems({QStringLiteral("Nessuna"), QStringLiteral("STARTTLS"), QStringLiteral("SSL/TLS")});
    chkLogin = new QCheckBox(QStringLiteral("Il server richiede l'accesso"), this);
    txtUser = new QLineEdit(this);
    txtPassword = new QLineEdit(this);
    txtPassword->setEchoMode(QLineEdit::Password);
    txtCAFile = new QLineEdit(this);
    cmdBrowseCA = new QPushButton(QStringLiteral("Sfoglia..."), this);
    lblWarning = new QLabel(WarningText, this);
    lblWarning->setWordWrap(true);

    auto* caRow = new QHBoxLayout;
    caRow->addWidget(txtCAFile, 1);
    caRow->addWidget(cmdBrowseCA);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Porta"), txtPort);
    form->addRow(QStringLiteral("Sicurezza"), cboSecurity);
    form->addRow(chkLogin);
    form->addRow(QStringLiteral("Utente"), txtUser);
    form->addRow(QStringLiteral("Password"), txtPassword);
    form->addRow(QStringLiteral("Certificato CA aggiuntivo"), caRow);

    // What goes with every mail of a run.
    txtExclusionFile = new QLineEdit(this);
    cmdBrowseExclusion = new QPushButton(QStringLiteral("Sfoglia..."), this);
    chkTextPart = new QCheckBox(QStringLiteral("Aggiungi ai messaggi HTML una versione in testo semplice"), this);
    chkTextPart->setChecked(MailingSettings{}.textPart);
    auto* exclusionRow = new QHBoxLayout;
    exclusionRow->addWidget(txtExclusionFile, 1);
    exclusionRow->addWidget(cmdBrowseExclusion);
    auto* mailingForm = new QFormLayout;
    mailingForm->addRow(QStringLiteral("Lista di esclusione"), exclusionRow);
    mailingForm->addRow(chkTextPart);
    txtUnsubscribeMailto = new QLineEdit(this);
    txtUnsubscribeMailto->setPlaceholderText(QStringLiteral("disiscrizioni@esempio.it"));
    txtListId = new QLineEdit(this);
    txtListId->setPlaceholderText(QStringLiteral("Notizie <notizie.esempio.it>"));
    mailingForm->addRow(QStringLiteral("Indirizzo per la disiscrizione"), txtUnsubscribeMailto);
    mailingForm->addRow(QStringLiteral("List-Id"), txtListId);
    chkPersonal = new QCheckBox(QStringLiteral("Una mail per destinatario"), this);
    txtUnsubscribeUrl = new QLineEdit(this);
    txtUnsubscribeUrl->setPlaceholderText(QStringLiteral("https://esempio.it/via?e={{email}}"));
    txtTestAddress = new QLineEdit(this);
    mailingForm->addRow(chkPersonal);
    mailingForm->addRow(QStringLiteral("Link per la disiscrizione"), txtUnsubscribeUrl);
    mailingForm->addRow(QStringLiteral("Indirizzo per la prova"), txtTestAddress);
    auto* mailingGroup = new QGroupBox(QStringLiteral("Invio"), this);
    mailingGroup->setLayout(mailingForm);
    connect(cmdBrowseExclusion, &QPushButton::clicked, this, &dlgOptions::cmdBrowseExclusion_Click);
    // The limits a provider sets on one account, and what the run does with what a server
    // turns away.
    fraLimits = new QGroupBox(QStringLiteral("Limiti di invio"), this);
    cboProvider = new QComboBox(fraLimits);
    for (const ProviderChoice& choice : kProviders)
        cboProvider->addItem(QString::fromUtf8(choice.caption), QString::fromLatin1(choice.key));
    lblProviderSource = new QLabel(fraLimits);
    lblProviderSource->setWordWrap(true);
    lblProviderSource->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A dialog does not grow when a wrapped text does: the label keeps from the start the room
    // of the longest source at its narrowest.
    {
        // The wrapped height is measured at 48 average characters of width, in a rectangle tall
        // enough not to limit it. The largest result wins: if the texts needed 60, 45 and 15
        // pixels, the label would keep 60 for whichever provider is shown.
        const QFontMetrics metrics(lblProviderSource->font());
        const int width = metrics.averageCharWidth() * 48;
        int height = 0;
        for (const ProviderChoice& choice : kProviders)
            height = std::max(height, metrics.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap,
                                                           QString::fromUtf8(choice.source))
                                          .height());
        lblProviderSource->setMinimumSize(width, height);
    }
    const QString noLimit = QStringLiteral("nessun limite");
    // The upper bounds come from MailingSettings, and a spin box clamps what setValue() gives it,
    // so a stored figure above its bound shows, and is read back, as the bound itself.
    txtMailsPerMinute = numberField(fraLimits, 0, MailingSettings::kMostMailsPerMinute, noLimit);
    txtRecipientsPerHour = numberField(fraLimits, 0, MailingSettings::kMostRecipientsPerWindow, noLimit);
    txtRecipientsPerDay = numberField(fraLimits, 0, MailingSettings::kMostRecipientsPerWindow, noLimit);
    txtRetries = numberField(fraLimits, 0, MailingSettings::kMostRetries);
    // Starts at 1, not 0, so a retry waits at least one second; the connections below start at 1
    // as well, since a run needs one session.
    txtRetryDelay = numberField(fraLimits, 1, MailingSettings::kMostRetryDelaySeconds);
    txtRetryDelay->setSuffix(QStringLiteral(" secondi"));
    txtConnections = numberField(fraLimits, 1, MailingSettings::kMostConnections);
    chkExcludeRefused = new QCheckBox(QStringLiteral("Aggiungi all'esclusione i destinatari inesistenti"), fraLimits);
    auto* limitsForm = new QFormLayout(fraLimits);
    limitsForm->addRow(QStringLiteral("&Fornitore"), cboProvider);
    limitsForm->addRow(lblProviderSource);
    limitsForm->addRow(QStringLiteral("Mail al &minuto"), txtMailsPerMinute);
    limitsForm->addRow(QStringLiteral("Destinatari all'&ora"), txtRecipientsPerHour);
    limitsForm->addRow(QStringLiteral("Destinatari in &24 ore"), txtRecipientsPerDay);
    limitsForm->addRow(QStringLiteral("&Nuovi tentativi"), txtRetries);
    limitsForm->addRow(QStringLiteral("&Primo nuovo tentativo dopo"), txtRetryDelay);
    limitsForm->addRow(QStringLiteral("Connessioni &simultanee"), txtConnections);
    limitsForm->addRow(chkExcludeRefused);
    // Must come after the creation of the mailing and limit widgets, since setMailing() writes to
    // them through their pointers. A new field handled there has to be created above this call.
    setMailing(MailingSettings{});
    connect(cboProvider, &QComboBox::currentIndexChanged, this, &dlgOptions::cboProvider_Changed);
    // DKIM in a box of its own, so that the server's settings stay one block above it.
    fraDKIM = new QGroupBox(QStringLiteral("Firma DKIM (facoltativa)"), this);
    txtDKIMDomain = new QLineEdit(fraDKIM);
    txtDKIMDomain->setPlaceholderText(QStringLiteral("esempio.it"));
    txtDKIMSelector = new QLineEdit(fraDKIM);
    txtDKIMSelector->setPlaceholderText(QStringLiteral("vandoro"));
    txtDKIMKeyFile = new QLineEdit(fraDKIM);
    cmdBrowseDKIMKey = new QPushButton(QStringLiteral("S&foglia..."), fraDKIM);
    auto* keyRow = new QHBoxLayout;
    keyRow->addWidget(txtDKIMKeyFile, 1);
    keyRow->addWidget(cmdBrowseDKIMKey);
    auto* dkimForm = new QFormLayout(fraDKIM);
    dkimForm->addRow(QStringLiteral("&Dominio"), txtDKIMDomain);
    dkimForm->addRow(QStringLiteral("Se&lettore"), txtDKIMSelector);
    dkimForm->addRow(QStringLiteral("&Chiave privata (PEM)"), keyRow);
    // A row that holds a layout gives its label no buddy, unlike a row with a single widget.
    // Setting it here makes the label's keyboard shortcut move the focus to the key file field.
    if (auto* keyLabel = qobject_cast<QLabel*>(dkimForm->labelForField(keyRow)))
        keyLabel->setBuddy(txtDKIMKeyFile);
    auto* dkimNote = new QLabel(QStringLiteral("Con dominio, selettore e chiave ogni mail parte firmata; "
                                               "la chiave resta nel file, non viene mai copiata."),
                                fraDKIM);
    dkimNote->setWordWrap(true);
    dkimForm->addRow(dkimNote);

    auto* buttons = new QDialogButtonBox(this);
    cmdOK = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    cmdCancel = buttons->addButton(QStringLiteral("Annulla"), QDialogButtonBox::RejectRole);
    // The action role emits neither accepted nor rejected, so this button leaves the dialog open
    // and needs the connection of its own below.
    cmdCheck = buttons->addButton(QStringLiteral("&Verifica invio"), QDialogButtonBox::ActionRole);
    connect(cmdCheck, &QPushButton::clicked, this, &dlgOptions::cmdCheck_Click);
    cmdOK->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &dlgOptions::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &dlgOptions::reject);

    // Two columns, so that the dialog fits a laptop's screen: the server and every mail's
    // additions on the left, the limits and the signature on the right.
    auto* serverColumn = new QVBoxLayout;
    serverColumn->addLayout(form);
    serverColumn->addWidget(lblWarning);
    serverColumn->addWidget(mailingGroup);
    // The stretch at the foot of both columns takes the spare height, so the shorter column keeps
    // its groups at the top instead of spreading them out.
    serverColumn->addStretch();
    auto* limitsColumn = new QVBoxLayout;
    limitsColumn->addWidget(fraLimits);
    limitsColumn->addWidget(fraDKIM);
    limitsColumn->addStretch();
    auto* columns = new QHBoxLayout;
    columns->addLayout(serverColumn, 1);
    columns->addLayout(limitsColumn, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columns);
    layout->addWidget(buttons);

    // The field's range is 1 to 65535, so a stored port of 0 becomes 1 here.
    txtPort->setValue(options.port);
    // A stored mode outside the known range falls back to NoTLS. Passed on as it is, it could
    // leave the combo box without a selection, and options() would then return -1 as the mode.
    const bool knownMode = options.tlsMode >= clsSendMail::NoTLS && options.tlsMode <= clsSendMail::ImplicitTLS;
    m_previousMode = knownMode ? options.tlsMode : clsSendMail::NoTLS;
    cboSecurity->setCurrentIndex(m_previousMode);
    chkLogin->setChecked(options.useAuthentication);
    txtUser->setText(options.username);
    txtPassword->setText(options.password);
    txtCAFile->setText(options.caFile);
    txtDKIMDomain->setText(options.dkimDomain);
    txtDKIMSelector->setText(options.dkimSelector);
    txtDKIMKeyFile->setText(options.dkimKeyFile);

    // Connected after the fields are filled, so that loading the stored values does not run the
    // handlers as if the user had made the changes.
    connect(cboSecurity, &QComboBox::currentIndexChanged, this, &dlgOptions::cboSecurity_Changed);
    connect(chkLogin, &QCheckBox::toggled, this, &dlgOptions::UpdateLoginControls);
    connect(cmdBrowseCA, &QPushButton::clicked, this, &dlgOptions::cmdBrowseCA_Click);
    connect(cmdBrowseDKIMKey, &QPushButton::clicked, this, &dlgOptions::cmdBrowseDKIMKey_Click);
    // The loading above triggered no handler, so the enabled state of the login fields and the
    // warning's visibility are set once here.
    UpdateLoginControls();
}

// Only stores the two values for the next press of the check button; they are not part of what
// options() returns.
void dlgOptions::setCheckTarget(const QString& server, const QString& from)
{
    m_checkServer = server;
    m_checkFrom = from;
}

// Runs the check on an engine of its own, set up from the fields as they stand, including edits
// not yet confirmed with OK. The validation of accept() is not run first. The rows that come back
// are shown in a second dialog.
void dlgOptions::cmdCheck_Click()
{
    clsSendMail engine(DeliveryCheck::CheckServices());
    const ServerOptions current = options();
    current.applyConnection(engine);
    current.applyLogin(engine);
    engine.setSMTPHost(m_checkServer);
    engine.setFrom(m_checkFrom);
    // The check takes at most 15 seconds and blocks meanwhile; the cursor says so.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    const QList<DeliveryCheck::Row> rows = DeliveryCheck::Run(engine);
    // Override cursors are stacked, so this must match the one set above; a return added between
    // the two would leave the wait cursor on the whole application.
    QGuiApplication::restoreOverrideCursor();

    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("dlgVerificaInvio"));
    dialog->setWindowTitle(QStringLiteral("Verifica invio"));
    // Nothing keeps a pointer to this dialog, so it deletes itself on closing. Otherwise the
    // tables of earlier checks would pile up as children of the options dialog until that one is
    // destroyed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* table = new QTableWidget(int(rows.size()), 4, dialog);
    table->setObjectName(QStringLiteral("tblVerifica"));
    table->setHorizontalHeaderLabels({QStringLiteral("Esito"), QStringLiteral("Controllo"), QStringLiteral("Cosa fare"),
                                      QStringLiteral("Dettagli")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setWordWrap(true);
    table->verticalHeader()->hide();
    for (int i = 0; i < rows.size(); ++i) {
        const DeliveryCheck::Row& row = rows.at(i);
        table->setItem(i, 0, new QTableWidgetItem(DeliveryCheck::OutcomeText(row.outcome)));
        table->setItem(i, 1, new QTableWidgetItem(row.name));
        table->setItem(i, 2, new QTableWidgetItem(row.advice));
        table->setItem(i, 3, new QTableWidgetItem(row.detail));
    }
    // Columns are sized before rows because the height of a wrapped cell depends on its column's
    // width.
    table->resizeColumnsToContents();
    table->horizontalHeader()->setStretchLastSection(true);
    table->resizeRowsToContents();
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* close = buttons->addButton(QStringLiteral("&Chiudi"), QDialogButtonBox::RejectRole);
    close->setDefault(true);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(table);
    layout->addWidget(buttons);
    dialog->resize(900, 360);
    table->setFocus();
    // show() returns at once, so the table lives on after this method; the dialog and its contents
    // must therefore be on the heap, while the engine and the rows can go.
    dialog->show();
}

// File paths and the DKIM names are trimmed, as accept() does before checking them. User name and
// password are returned exactly as typed, since a space may belong to them. They are returned even
// with the login switched off; useAuthentication carries that choice.
ServerOptions dlgOptions::options() const
{
    ServerOptions options;
    options.port = txtPort->value();
    options.tlsMode = cboSecurity->currentIndex();
    options.useAuthentication = chkLogin->isChecked();
    options.username = txtUser->text();
    options.password = txtPassword->text();
    options.caFile = txtCAFile->text().trimmed();
    options.dkimDomain = txtDKIMDomain->text().trimmed();
    options.dkimSelector = txtDKIMSelector->text().trimmed();
    options.dkimKeyFile = txtDKIMKeyFile->text().trimmed();
    return options;
}

// Loads the mailing fields. The three limits go to m_ownLimits first and reach the spin boxes
// through ShowProviderLimits(), so they are kept even when a preset is what shows.
void dlgOptions::setMailing(const MailingSettings& mailing)
{
    txtExclusionFile->setText(mailing.exclusionFile);
    chkTextPart->setChecked(mailing.textPart);
    txtUnsubscribeMailto->setText(mailing.unsubscribeMailto);
    txtListId->setText(mailing.listId);
    chkPersonal->setChecked(mailing.personal);
    txtUnsubscribeUrl->setText(mailing.unsubscribeUrl);
    txtTestAddress->setText(mailing.testAddress);
    m_ownLimits = LimitSettings{};
    m_ownLimits.mailsPerMinute = mailing.mailsPerMinute;
    m_ownLimits.recipientsPerHour = mailing.recipientsPerHour;
    m_ownLimits.recipientsPerDay = mailing.recipientsPerDay;
    // An unknown provider name is treated as "custom", so the limits stored with it stay visible
    // and editable.
    m_shownProvider = IsKnownProvider(mailing.provider) ? mailing.provider : QStringLiteral("custom");
    {
        // Without the blocker, changing the index would run cboProvider_Changed(). With
        // m_shownProvider already "custom", that would overwrite the limits just loaded with the
        // numbers still in the fields.
        const QSignalBlocker quiet(cboProvider);
        cboProvider->setCurrentIndex(cboProvider->findData(m_shownProvider));
    }
    ShowProviderLimits();
    txtRetries->setValue(mailing.retries);
    txtRetryDelay->setValue(mailing.retryDelaySeconds);
    txtConnections->setValue(mailing.connections);
    chkExcludeRefused->setChecked(mailing.excludeRefused);
}

// On entry m_shownProvider still names the provider being left, and the fields still hold its
// numbers. Say the user's own limit is 20 mails a minute: choosing a preset saves the 20 in
// m_ownLimits, and going back to "custom" skips the saving, so the preset's number does not
// replace it and 20 shows again.
void dlgOptions::cboProvider_Changed(int index)
{
    if (m_shownProvider == u"custom") {
        m_ownLimits.mailsPerMinute = txtMailsPerMinute->value();
        m_ownLimits.recipientsPerHour = txtRecipientsPerHour->value();
        m_ownLimits.recipientsPerDay = txtRecipientsPerDay->value();
    }
    // Updated only after the saving above, which depends on the old value, and before
    // ShowProviderLimits(), which reads the new one.
    m_shownProvider = cboProvider->itemData(index).toString();
    ShowProviderLimits();
}

// Shows the limits that belong to m_shownProvider, which the caller must have set, together with
// m_ownLimits for the user's own. Read-only stops the user's typing but not setValue(), so the
// presets can still be written.
void dlgOptions::ShowProviderLimits()
{
    const bool own = m_shownProvider == u"custom";
    const LimitSettings shown = own ? m_ownLimits : ProviderPreset(m_shownProvider);
    txtMailsPerMinute->setValue(shown.mailsPerMinute);
    txtRecipientsPerHour->setValue(shown.recipientsPerHour);
    txtRecipientsPerDay->setValue(shown.recipientsPerDay);
    for (QSpinBox* field : {txtMailsPerMinute, txtRecipientsPerHour, txtRecipientsPerDay}) {
        field->setReadOnly(!own);
        field->setButtonSymbols(own ? QAbstractSpinBox::UpDownArrows : QAbstractSpinBox::NoButtons);
    }
    for (const ProviderChoice& choice : kProviders)
        if (m_shownProvider == QLatin1String(choice.key))
            lblProviderSource->setText(QString::fromUtf8(choice.source));
}

// Builds the result from a default MailingSettings, so what the dialog does not set keeps its
// default.
MailingSettings dlgOptions::mailing() const
{
    MailingSettings mailing;
    mailing.exclusionFile = txtExclusionFile->text().trimmed();
    mailing.textPart = chkTextPart->isChecked();
    mailing.unsubscribeMailto = txtUnsubscribeMailto->text().trimmed();
    mailing.listId = txtListId->text().trimmed();
    mailing.personal = chkPersonal->isChecked();
    mailing.unsubscribeUrl = txtUnsubscribeUrl->text().trimmed();
    mailing.testAddress = txtTestAddress->text().trimmed();
    // A preset's limits are its own: nothing of the user's goes over them.
    mailing.provider = m_shownProvider;
    // With a preset selected, the three limits stay at their defaults in the result, although the
    // fields show the preset's numbers; the provider's name alone carries the choice.
    if (m_shownProvider == u"custom") {
        mailing.mailsPerMinute = txtMailsPerMinute->value();
        mailing.recipientsPerHour = txtRecipientsPerHour->value();
        mailing.recipientsPerDay = txtRecipientsPerDay->value();
    }
    mailing.retries = txtRetries->value();
    mailing.retryDelaySeconds = txtRetryDelay->value();
    mailing.connections = txtConnections->value();
    mailing.excludeRefused = chkExcludeRefused->isChecked();
    return mailing;
}

void dlgOptions::cmdBrowseExclusion_Click()
{
    if (!m_gui.fileDialog)
        return;
    const QString chosen = m_gui.fileDialog->getOpenFileName(this, QStringLiteral("Lista di esclusione"),
        txtExclusionFile->text(), QStringLiteral("File testo (*.txt);;Tutti i file (*)"), QString(), QStringLiteral("txt"));
    // An empty name means nothing was chosen, and the path already in the field stays.
    if (!chosen.isEmpty())
        txtExclusionFile->setText(chosen);
}

// A port the user chose is kept; only the usual port of the previous choice follows along.
void dlgOptions::cboSecurity_Changed(int index)
{
    // Compares with the mode being left, so m_previousMode may be updated only afterwards. A port
    // typed by hand, such as 2525, stays as long as it is not the usual one of that mode.
    if (txtPort->value() == ServerOptions::usualPort(m_previousMode))
        txtPort->setValue(ServerOptions::usualPort(index));
    m_previousMode = index;
    UpdateLoginControls();
}

// Disabling the fields does not clear them, so a login switched off and on again keeps its user
// name and password. The warning depends on both the login box and the security mode, which is why
// both handlers lead here.
void dlgOptions::UpdateLoginControls()
{
    const bool login = chkLogin->isChecked();
    txtUser->setEnabled(login);
    txtPassword->setEnabled(login);
    // A warning, not a ban: a relay on the local network may take a login in the clear.
    lblWarning->setVisible(login && cboSecurity->currentIndex() == clsSendMail::NoTLS);
}

void dlgOptions::cmdBrowseCA_Click()
{
    if (!m_gui.fileDialog)
        return;
    const QString chosen = m_gui.fileDialog->getOpenFileName(this, QStringLiteral("Certificato CA aggiuntivo"),
        txtCAFile->text(), QStringLiteral("Certificati (*.pem *.crt);;Tutti i file (*)"), QString(), QStringLiteral("pem"));
    if (!chosen.isEmpty())
        txtCAFile->setText(chosen);
}

// Stops at the first problem: shows its message if a message box service is present, moves the
// focus to the field concerned and returns without closing. The user thus meets one problem at a
// time, and a new check must return before the final call in the same way.
void dlgOptions::accept()
{
    const QString caFile = txtCAFile->text().trimmed();
    // An empty path is fine, since the extra certificate is optional. A file that yields no
    // certificate is refused here, not first noticed when mails are sent.
    if (!caFile.isEmpty() && ReadPemCertificates(caFile).isEmpty()) {
        if (m_gui.messageBox)
            m_gui.messageBox->show(this, QStringLiteral("Il file del certificato CA non esiste o non contiene certificati."),
                                   MessageBox::Warning);
        txtCAFile->setFocus();
        return;
    }
    const QString exclusionFile = txtExclusionFile->text().trimmed();
    // Filled only to find out whether the list can be read; the addresses are dropped at the end,
    // and mailing() returns just the path.
    QSet<QString> excluded;
    if (!exclusionFile.isEmpty() && !LoadExclusionList(exclusionFile, excluded)) {
        if (m_gui.messageBox)
            m_gui.messageBox->show(this, DeskMessages::Unreadable(exclusionFile), MessageBox::Warning);
        txtExclusionFile->setFocus();
        return;
    }
    const QString listProblem
        = MailingSettings::ListHeadersProblem(txtUnsubscribeMailto->text(), txtListId->text());
    if (!listProblem.isEmpty()) {
        if (m_gui.messageBox)
            m_gui.messageBox->show(this, listProblem, MessageBox::Warning);
        // Asks again with the address alone to find the field at fault. If the address raises no
        // problem by itself, the List-Id gets the focus, otherwise the address does.
        MailingSettings::ListHeadersProblem(txtUnsubscribeMailto->text(), QString()).isEmpty()
            ? txtListId->setFocus()
            : txtUnsubscribeMailto->setFocus();
        return;
    }
    const QString personalProblem
        = MailingSettings::PersonalProblem(chkPersonal->isChecked(), txtUnsubscribeUrl->text());
    if (!personalProblem.isEmpty()) {
        if (m_gui.messageBox)
            m_gui.messageBox->show(this, personalProblem, MessageBox::Warning);
        txtUnsubscribeUrl->setFocus();
        return;
    }
    const QString testAddress = txtTestAddress->text().trimmed();
    if (!testAddress.isEmpty() && !IsValidListAddress(testAddress)) {
        if (m_gui.messageBox)
            m_gui.messageBox->show(this, QStringLiteral("L'indirizzo per la prova non è valido: %1").arg(testAddress),
                                   MessageBox::Warning);
        txtTestAddress->setFocus();
        return;
    }
    const QString dkimProblem = DkimProblem();
    if (!dkimProblem.isEmpty()) {
        if (m_gui.messageBox)
            m_gui.messageBox->show(this, dkimProblem, MessageBox::Warning);
        // Moves to the first empty field, in the order domain, selector, key file. With all three
        // filled in, the problem can only be the key, so the last branch is right for that case
        // too.
        txtDKIMDomain->text().trimmed().isEmpty() ? txtDKIMDomain->setFocus()
        : txtDKIMSelector->text().trimmed().isEmpty() ? txtDKIMSelector->setFocus()
                                                       : txtDKIMKeyFile->setFocus();
        return;
    }
    // The base class's version closes the dialog with the accepted result; calling this class's
    // own accept() here would recurse.
    QDialog::accept();
}

void dlgOptions::cmdBrowseDKIMKey_Click()
{
    if (!m_gui.fileDialog)
        return;
    const QString chosen = m_gui.fileDialog->getOpenFileName(this, QStringLiteral("Chiave privata DKIM"),
        txtDKIMKeyFile->text(), QStringLiteral("Chiavi PEM (*.pem *.key);;Tutti i file (*)"), QString(), QStringLiteral("pem"));
    if (!chosen.isEmpty())
        txtDKIMKeyFile->setText(chosen);
}

// The signature is all or nothing: three empty fields mean no signing and no problem, while one or
// two filled in are refused. A domain and selector without a key file, for example, give the first
// message. Only a complete set goes on to loading the key.
QString dlgOptions::DkimProblem() const
{
    const QString domain = txtDKIMDomain->text().trimmed();
    const QString selector = txtDKIMSelector->text().trimmed();
    const QString keyFile = txtDKIMKeyFile->text().trimmed();
    if (domain.isEmpty() && selector.isEmpty() && keyFile.isEmpty())
        return {};
    if (domain.isEmpty() || selector.isEmpty() || keyFile.isEmpty())
        return QStringLiteral("Per la firma DKIM servono dominio, selettore e file della chiave privata "
                              "(oppure lasciare vuoti tutti e tre).");
    QString error;
    bool readableByOthers = false;
    // Loading the key is the test itself: a null result covers a file that cannot be read as well
    // as a key that cannot be used, and both get the same message. The loaded key is dropped at
    // once.
    if (DkimKey::load(keyFile, error, readableByOthers).isNull())
        return QStringLiteral("Il file della chiave DKIM non si può usare: serve una chiave privata PEM senza "
                              "password, RSA di almeno 2048 bit o Ed25519.");
    return {};
}
