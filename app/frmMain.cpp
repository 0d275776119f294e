#include "app/frmMain.h"

#include "app/ExcludeRefused.h"
#include "app/FailureHints.h"
#include "app/RunChecks.h"
#include "app/RunJournal.h"
#include "app/SendLog.h"
#include "app/dlgOptions.h"
#include "app/dlgPreview.h"
#include "app/dlgRuns.h"
#include "desktop/Archivio.h"
#include "desktop/OpenFile32.h"
#include "desktop/ProgramResources.h"
#include "engine/clsSendMail.h"
#include "platform/Clock.h"
#include "platform/EventPump.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QKeyEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

namespace {

const QString kCaption = QStringLiteral("Invio mail a liste di utenti");
constexpr float kClientWidth = 7875;
constexpr float kOuterHeight = 5700;
// How long a stop signal waits for the mail in progress to end before the program ends anyway.
constexpr int kStopGraceMs = 3000;

QFont boldFont()
{
    QFont font = ProgramResources::WindowFont();
    font.setBold(true);
    return font;
}

// A caption a little wider than its label is drawn with its letters slightly closer, never
// cut: the font's metrics differ from those of the design font by a pixel or two.
void fitCaption(QLabel* label)
{
    QFont font = label->font();
    for (int spacing = 99; spacing >= 90 && QFontMetrics(font).horizontalAdvance(label->text()) > label->width();
         --spacing)
        font.setLetterSpacing(QFont::PercentageSpacing, spacing);
    label->setFont(font);
}

// A label that looks like a read-only field: white background, single-line border.
void drawAsField(QLabel* label)
{
    label->setFrameStyle(QFrame::Box | QFrame::Plain);
    label->setLineWidth(1);
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, Qt::black);
    label->setPalette(palette);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void makeBoldLabel(QLabel* label, const QString& text, Qt::Alignment horizontal)
{
    label->setFont(boldFont());
    label->setText(text);
    label->setAlignment(horizontal | Qt::AlignTop);
    fitCaption(label);
}

void makeLabel(QLabel* label, const QString& text, Qt::Alignment horizontal)
{
    label->setText(text);
    label->setAlignment(horizontal | Qt::AlignTop);
    fitCaption(label);
}

// The engines of a parallel run beyond the window's own take its connection settings and
// remember nothing.
class NoSettings : public SettingsStore {
public:
    QString read(const QString&, const QString&, const QString&, const QString& defaultValue) const override
    {
        return defaultValue;
    }
    void write(const QString&, const QString&, const QString&, const QString&) override {}
};

// The failure of the mail an engine of a parallel run is sending, kept on the engine until the
// mail is settled (the engine's own thread sets and reads it).
const char* const kMailFailure = "vandoroMailFailure";

// The first line of "Stato invio" once its oldest lines have gone.
bool isDroppedLinesNote(const QListWidgetItem* item)
{
    return item && item->data(Qt::UserRole).toBool();
}

}

// The engine's lines of a run, each listed in "Stato invio" the first time it comes. The steps
// every mail goes through come back word for word ("Sending Message..."): listed once they show
// how a session goes; listed for each of 10,000 mails they would bury the lines that say
// something (a refusal names its recipient, a failure its reason, and the run lists every
// failed mail itself). The connections' threads of a parallel run ask at once.
class RunStatusFilter {
public:
    bool Take(const QString& line)
    {
        // A refusal is always news, and there may be one per recipient: not kept.
        if (IsRecipientRefusal(line))
            return true;
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_seen.contains(line))
            return false;
        m_seen.insert(line);
        return true;
    }

private:
    std::mutex m_lock;
    QSet<QString> m_seen;
};

frmMain::frmMain(const EngineServices& services, const GuiServices& gui, QWidget* parent)
    : QWidget(parent), m_services(services), m_gui(gui)
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowTitle(kCaption);
    setWindowIcon(ProgramResources::Icon());
    setFont(ProgramResources::WindowFont());
    CreateControls();
    SetFocusOrder();
    Form_Load();
}

frmMain::~frmMain()
{
    delete std::exchange(poSendMail, nullptr);
}

template <typename W>
W* frmMain::AddControl(QWidget* parent, float left, float top, float width, float height)
{
    W* control = new W(parent);
    // Labels show paths and counts that come from the user's files: never as rich text.
    if constexpr (std::is_base_of_v<QLabel, W>)
        control->setTextFormat(Qt::PlainText);
    m_geometry.add(control, Layout::Control{left, top, width, height});
    return control;
}

// Positions outside the frame are given at load by the arrangement; here only sizes count.
void frmMain::CreateControls()
{
    lblServer = AddControl<QLabel>(this, 0, 0, 1140, 195);
    makeBoldLabel(lblServer, QStringLiteral("Server SMTP"), Qt::AlignRight);
    txtServer = AddControl<QLineEdit>(this, 0, 0, 4200, 285);
    lblFromName = AddControl<QLabel>(this, 0, 0, 1230, 195);
    makeBoldLabel(lblFromName, QStringLiteral("Nome mittente"), Qt::AlignRight);
    txtFromName = AddControl<QLineEdit>(this, 0, 0, 4200, 285);
    lblFrom = AddControl<QLabel>(this, 0, 0, 1200, 195);
    makeBoldLabel(lblFrom, QStringLiteral("Email mittente"), Qt::AlignRight);
    txtFrom = AddControl<QLineEdit>(this, 0, 0, 4200, 285);
    lblBccList = AddControl<QLabel>(this, 0, 0, 1110, 195);
    makeBoldLabel(lblBccList, QStringLiteral("Lista indirizzi"), Qt::AlignRight);
    txtBccList = AddControl<QLabel>(this, 0, 0, 4215, 300);
    drawAsField(txtBccList);
    lblSubject = AddControl<QLabel>(this, 0, 0, 690, 195);
    makeBoldLabel(lblSubject, QStringLiteral("Oggetto"), Qt::AlignRight);
    txtSubject = AddControl<QLineEdit>(this, 0, 0, 4200, 285);
    lblMsg = AddControl<QLabel>(this, 0, 0, 915, 195);
    makeBoldLabel(lblMsg, QStringLiteral("Messaggio"), Qt::AlignRight);
    txtMsg = AddControl<QPlainTextEdit>(this, 0, 0, 4200, 1500);
    txtMsg->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    lblAttach = AddControl<QLabel>(this, 0, 0, 1260, 195);
    makeBoldLabel(lblAttach, QStringLiteral("Mail da inviare"), Qt::AlignRight);
    txtAttach = AddControl<QLabel>(this, 0, 0, 4215, 300);
    drawAsField(txtAttach);
    lblStatus = AddControl<QLabel>(this, 0, 0, 930, 195);
    makeBoldLabel(lblStatus, QStringLiteral("Stato invio"), Qt::AlignRight);
    lstStatus = AddControl<QListWidget>(this, 0, 0, 4200, 1815);
    // Every line is one line of text: the list need not measure each item, so a long run's
    // thousands of lines cost the same to add as the first.
    lstStatus->setUniformItemSizes(true);
    // The style's own panel loses its right edge at a device-pixel ratio of 1.5; a plain
    // sunken panel keeps all four edges there.
    lstStatus->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    QPalette listPalette = lstStatus->palette();
    listPalette.setColor(QPalette::Base, listPalette.color(QPalette::Button));
    lstStatus->setPalette(listPalette);
    lblProgress = AddControl<QLabel>(this, 0, 0, 4095, 195);
    makeBoldLabel(lblProgress, QStringLiteral("Progresso  "), Qt::AlignHCenter);
    lblMail = AddControl<QLabel>(this, 0, 0, 4095, 195);
    makeBoldLabel(lblMail, QStringLiteral("Mail inviate  "), Qt::AlignHCenter);

    cmdSend = AddControl<QPushButton>(this, 0, 0, 1275, 315);
    cmdSend->setText(QStringLiteral("Invia"));
    cmdTest = AddControl<QPushButton>(this, 0, 0, 1275, 315);
    cmdTest->setText(QStringLiteral("Prova"));
    cmdPreview = AddControl<QPushButton>(this, 0, 0, 1275, 315);
    cmdPreview->setText(QStringLiteral("Anteprima"));
    cmdReset = AddControl<QPushButton>(this, 0, 0, 1275, 315);
    cmdReset->setText(QStringLiteral("Annulla"));
    cmdBccList = AddControl<QPushButton>(this, 0, 0, 1275, 315);
    cmdBccList->setText(QStringLiteral("Sfoglia..."));
    cmdBrowse = AddControl<QPushButton>(this, 0, 0, 1275, 315);
    cmdBrowse->setText(QStringLiteral("Sfoglia..."));

    fraOption = AddControl<QFrame>(this, 0, 0, 1305, 1860);
    fraOption->setFrameStyle(QFrame::Box | QFrame::Sunken);
    Label1 = AddControl<QLabel>(fraOption, 120, 120, 1080, 255);
    makeLabel(Label1, QStringLiteral("Indirizzi mail:"), Qt::AlignHCenter);
    lblNum = AddControl<QLabel>(fraOption, 600, 360, 90, 195);
    makeLabel(lblNum, QStringLiteral("0"), Qt::AlignHCenter);
    Label2 = AddControl<QLabel>(fraOption, 60, 585, 1155, 195);
    makeLabel(Label2, QStringLiteral("Indirizzi per mail:"), Qt::AlignHCenter);
    txtMax = AddControl<QLineEdit>(fraOption, 315, 900, 630, 315);
    txtMax->setAlignment(Qt::AlignCenter);
    txtMax->setText(QStringLiteral("0"));
    txtMax->setEnabled(false);
    Label3 = AddControl<QLabel>(fraOption, 120, 1320, 1095, 255);
    makeLabel(Label3, QStringLiteral("N. messaggi:"), Qt::AlignHCenter);
    lblNumMail = AddControl<QLabel>(fraOption, 600, 1560, 90, 195);
    makeLabel(lblNumMail, QStringLiteral("0"), Qt::AlignLeft);
    // The two counts are one digit wide by design, but their numbers grow: each is drawn in a
    // wider box that keeps its alignment point, so that no count is cut.
    m_geometry.drawWider(lblNum, 600, TwipsGeometry::Keep::Centre);
    m_geometry.drawWider(lblNumMail, 600, TwipsGeometry::Keep::LeftEdge);

    cmdLog = AddControl<QPushButton>(this, 0, 0, 1275, 315);
    cmdLog->setText(QStringLiteral("File di log"));
    cmdHelp = AddControl<QPushButton>(this, 0, 0, 1275, 315);
    cmdHelp->setText(QStringLiteral("Istruzioni"));
    cmdExit = AddControl<QPushButton>(this, 0, 0, 1275, 315);
    cmdExit->setText(QStringLiteral("Esci"));
    cmdOptions = AddControl<QPushButton>(this, 0, 0, 1275, 315);
    cmdOptions->setText(QStringLiteral("Opzioni..."));
    Image1 = AddControl<QLabel>(this, 0, 0, 615, 495);
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    for (QPushButton* button : {cmdSend, cmdTest, cmdPreview, cmdReset, cmdBccList, cmdBrowse, cmdLog, cmdHelp, cmdExit, cmdOptions})
        button->setAutoDefault(false);
    connect(cmdReset, &QPushButton::clicked, this, &frmMain::cmdReset_Click);
    connect(cmdExit, &QPushButton::clicked, this, &frmMain::cmdExit_Click);
    connect(cmdHelp, &QPushButton::clicked, this, &frmMain::cmdHelp_Click);
    connect(cmdSend, &QPushButton::clicked, this, &frmMain::cmdSend_Click);
    connect(cmdTest, &QPushButton::clicked, this, &frmMain::cmdTest_Click);
    connect(cmdPreview, &QPushButton::clicked, this, &frmMain::cmdPreview_Click);
    connect(cmdBccList, &QPushButton::clicked, this, &frmMain::cmdBccList_Click);
    connect(cmdBrowse, &QPushButton::clicked, this, &frmMain::cmdBrowse_Click);
    connect(cmdLog, &QPushButton::clicked, this, &frmMain::cmdLog_Click);
    connect(cmdOptions, &QPushButton::clicked, this, &frmMain::cmdOptions_Click);
    txtMax->installEventFilter(this);
    connect(txtMax, &QLineEdit::textEdited, this, &frmMain::txtMax_Edited);
    lstStatus->installEventFilter(this);
}

// Tab moves through the fields first, then the buttons; the hidden txtMsg and the disabled
// txtMax are passed over by Qt itself; "Opzioni...", "Prova" and "Anteprima" are the last stops.
void frmMain::SetFocusOrder()
{
    const QList<QWidget*> order{txtServer, txtFromName, txtFrom, txtSubject, txtMsg, cmdBrowse, cmdSend,
                                cmdReset,  lstStatus,   cmdExit, cmdBccList, txtMax, cmdHelp, cmdLog, cmdOptions, cmdTest, cmdPreview};
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order.at(i - 1), order.at(i));
}

void frmMain::Form_Load()
{
    poSendMail = new clsSendMail(m_services);
    if (m_services.settings)
        m_mailing = MailingSettings::read(*m_services.settings);
    connect(poSendMail, &clsSendMail::Progress, this, &frmMain::poSendMail_Progress);
    connect(poSendMail, &clsSendMail::SendFailed, this, &frmMain::poSendMail_SendFailed);
    // A mail of the run left in flight is settled during the next one: its failure is said
    // with its mail like any other.
    connect(poSendMail, &clsSendMail::TransactionSettled, this,
            [this](const QList<clsSendMail::RecipientOutcome>&, const QString& failure, bool) {
                if (failure.isEmpty())
                    poSendMail_SendSuccesful();
                else if (poSendMail && m_run)
                    m_mailFailure = failure;
            });
    connect(poSendMail, &clsSendMail::SendSuccesful, this, &frmMain::poSendMail_SendSuccesful);
    connect(poSendMail, &clsSendMail::Status, this, &frmMain::poSendMail_Status);

    SizeAndCentre();

    lblProgress->clear();
    lblMail->clear();

    Image1->setPixmap(windowIcon().pixmap(32, 32));
    Image1->setToolTip(QStringLiteral(" ") + OpenFile32::BuildVersionCaption());

    txtMsg->setVisible(false);
    lblMsg->setVisible(false);

    ArrangeControls();

    show();
    txtServer->setFocus();

    LoadRememberedFields();
}

// The outer height is fixed; the frame that a window manager adds is not known before the
// window is shown, so the client height subtracts the title bar and borders of the style.
void frmMain::SizeAndCentre()
{
    const double dpi = m_geometry.dotsPerInch();
    const int border = style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    const int titleBar = style()->pixelMetric(QStyle::PM_TitleBarHeight);
    const int clientWidth = Layout::TwipsToPixels(kClientWidth, dpi);
    const int outerHeight = Layout::TwipsToPixels(kOuterHeight, dpi);
    const int clientHeight = outerHeight - titleBar - 2 * border;
    setFixedSize(clientWidth, clientHeight);
    m_geometry.setClientArea(Layout::ClientArea{kClientWidth, Layout::PixelsToTwips(clientHeight, dpi)});

    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->geometry();
    const int outerWidth = clientWidth + 2 * border;
    move(area.x() + (area.width() - outerWidth) / 2, area.y() + (area.height() - outerHeight) / 2);
}

void frmMain::ArrangeControls()
{
    CenterControlsVertical(100, false,
                           {txtServer, txtFromName, txtFrom, txtBccList, txtSubject, txtAttach, lstStatus, lblProgress,
                            lblMail});
    AlignControlsTop(false, txtServer, {lblServer, cmdSend, cmdBccList});
    CenterControlsHorizontal(300, false, {lblServer, txtServer, cmdSend});
    AlignControlsLeft(false, lblServer,
                      {lblFromName, lblFrom, lblBccList, lblSubject, lstStatus, lblAttach, lblStatus, cmdLog, cmdHelp,
                       cmdExit, Image1});
    CenterControlRelativeVertical(lblServer, txtServer);
    CenterControlRelativeVertical(cmdSend, txtServer);
    CenterControlRelativeVertical(lblFromName, txtFromName);
    CenterControlRelativeVertical(lblFrom, txtFrom);
    CenterControlRelativeVertical(lblBccList, txtBccList);
    CenterControlRelativeVertical(lblSubject, txtSubject);
    CenterControlRelativeVertical(lblAttach, txtAttach);
    CenterControlRelativeVertical(cmdBrowse, txtAttach);
    CenterControlRelativeVertical(cmdReset, txtFromName);
    CenterControlRelativeVertical(cmdBccList, txtBccList);
    // The free cell of the button column in the row of "Oggetto".
    CenterControlRelativeVertical(cmdTest, txtSubject);
    // The free cell of the button column, in the row of "Email mittente".
    CenterControlRelativeVertical(cmdOptions, txtFrom);
    // The button column has no free cell left: "Anteprima" goes below the frame, its bottom on
    // that of the counter line, as the icon's in the first column.
    CenterControlRelativeVerticalTop(cmdPreview, lblMail);
    CenterControlRelativeVerticalPos(cmdLog, lstStatus, -400);
    CenterControlRelativeVerticalPos(cmdHelp, lstStatus, 150);
    CenterControlRelativeVerticalTop(cmdExit, lstStatus);
    CenterControlRelativeVerticalTop(Image1, lblMail);
    CenterControlRelativeVerticalAlto(fraOption, lstStatus);
    AlignControlsTop(false, txtMsg, {lblMsg});
    AlignControlsTop(false, lstStatus, {lblStatus});
    AlignControlsLeft(true, txtServer,
                      {txtFromName, txtFrom, txtBccList, txtSubject, lstStatus, txtAttach, lblProgress, lblMail});
    AlignControlsLeft(true, cmdSend, {cmdTest, cmdReset, cmdOptions, cmdBrowse, cmdBccList, fraOption, cmdPreview});
}

void frmMain::LoadRememberedFields()
{
    if (!poSendMail)
        return;
    poSendMail->setPersistentSettings(true);
    txtServer->setText(poSendMail->SMTPHost());
    txtFrom->setText(poSendMail->from());
    txtFromName->setText(poSendMail->FromDisplayName());
    const QString password = m_serverOptions.password;
    m_serverOptions = ServerOptions::fromEngine(*poSendMail);
    m_serverOptions.password = password;
    // A long value shows its beginning, not its end.
    for (QLineEdit* field : {txtServer, txtFrom, txtFromName})
        field->setCursorPosition(0);
}

// The window's own text boxes only: a window parented to this one keeps its fields.
void frmMain::ClearTextBoxesOnForm()
{
    for (QLineEdit* box : {txtServer, txtFromName, txtFrom, txtSubject, txtMax})
        box->clear();
    txtMsg->clear();
}

void frmMain::cmdReset_Click()
{
    ClearTextBoxesOnForm();
    lstStatus->clear();
    lblProgress->clear();
    lblMail->clear();
    LoadRememberedFields();
    txtBccList->clear();
    txtAttach->clear();
    txtMsg->clear();
    m_message.clear();
    txtMax->setText(QStringLiteral("0"));
    txtMax->setEnabled(false);
    lblNum->setText(QStringLiteral("0"));
    lblNumMail->setText(QStringLiteral("0"));
}

void frmMain::cmdExit_Click()
{
    ExitProgram();
}

void frmMain::cmdHelp_Click()
{
    const QString fileName = QStringLiteral("vandoro.htm");
    if (OpenFile32::ShowHelpPage(fileName, 101, m_gui.desktop.get()))
        return;
    // Without a viewer the click would otherwise do nothing visible.
    const QString page = OpenFile32::GetTempFolder() + fileName;
    m_gui.messageBox->show(
        this, QStringLiteral("Nessun programma per aprire la guida. La guida è stata scritta in %1.").arg(page),
        MessageBox::Information);
}

void frmMain::closeEvent(QCloseEvent* event)
{
    event->accept();
    ExitProgram();
}

bool frmMain::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == txtMax) {
        switch (event->type()) {
        case QEvent::FocusIn:
            txtMax_GotFocus();
            // The press that gave the focus goes on to place the cursor, which drops the
            // selection: it is made again when that press ends.
            m_txtMaxClicked = static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason;
            break;
        case QEvent::MouseButtonRelease:
            if (std::exchange(m_txtMaxClicked, false) && !txtMax->hasSelectedText())
                txtMax_GotFocus();
            break;
        case QEvent::KeyPress:
            if (txtMax_KeyPress(static_cast<QKeyEvent*>(event)))
                return true;
            break;
        case QEvent::KeyRelease:
            txtMax_KeyUp();
            break;
        case QEvent::FocusOut:
            txtMax_LostFocus();
            break;
        default:
            break;
        }
    } else if (watched == lstStatus) {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
            lstStatus_FocusChanged(event->type() == QEvent::FocusIn);
    }
    return QWidget::eventFilter(watched, event);
}

void frmMain::txtMax_GotFocus()
{
    txtMax->selectAll();
}

// Enter and Escape move on as Tab and Shift+Tab; a full stop is typed as a comma; of the
// other characters only digits and the comma pass. Keys that type nothing (arrows, Delete)
// and shortcuts with Ctrl keep their usual meaning; what they paste is kept in range by
// txtMax_Edited.
bool frmMain::txtMax_KeyPress(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        focusNextPrevChild(true);
        return true;
    }
    if (key == Qt::Key_Escape) {
        focusNextPrevChild(false);
        return true;
    }
    if (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))
        return false;
    const QString text = event->text();
    if (text.isEmpty())
        return false;
    const QChar c = text.at(0);
    if (c == u'.') {
        txtMax->insert(QStringLiteral(","));
        return true;
    }
    if (c == u',' || c == u'\b' || c == u'\t' || c == u'\n' || c.unicode() == 127 || (c >= u'0' && c <= u'9'))
        return false;
    return true;
}

void frmMain::txtMax_KeyUp()
{
    if (ReadCount(txtMax->text()) > kMaxPerMail) {
        txtMax->setText(QString::number(kMaxPerMail));
        txtMax->setFocus();
        txtMax->selectAll();
    }
    if (ReadCount(txtMax->text()) < 1) {
        txtMax->setText(QStringLiteral("1"));
        txtMax->setFocus();
        txtMax->selectAll();
    }
}

// Text that arrives without a key being typed (pasted, dropped) keeps only digits and commas
// and is held within 1..100 as typing would be.
void frmMain::txtMax_Edited(const QString& text)
{
    QString kept;
    for (const QChar c : text)
        if (c == u',' || (c >= u'0' && c <= u'9'))
            kept.append(c);
    if (kept != text)
        txtMax->setText(kept);
    txtMax_KeyUp();
}

void frmMain::txtMax_LostFocus()
{
    lblNumMail->setText(QString::number(CountMails()));
}

// The sunken panel hides the style's focus cue: the list shows its focus by a frame in the
// highlight colour instead.
void frmMain::lstStatus_FocusChanged(bool focused)
{
    if (focused) {
        lstStatus->setFrameStyle(QFrame::Box | QFrame::Plain);
        QPalette palette = lstStatus->palette();
        palette.setColor(QPalette::WindowText, palette.color(QPalette::Highlight));
        lstStatus->setPalette(palette);
    } else {
        lstStatus->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    }
    lstStatus->setLineWidth(focused ? 2 : 1);
}

int frmMain::CountMails() const
{
    return ::CountMails(m_addresses.size(), m_mailing.personal ? 1 : PerMailCount(txtMax->text()));
}

void frmMain::cmdBccList_Click()
{
    const QString path = OpenFile32::ShowFileDialog(
        this, 1, QStringLiteral("Seleziona la lista degli indirizzi"), QString(),
        QStringLiteral("File testo (*.txt)") + QChar(u'\0') + QStringLiteral("*.txt"), QDir::currentPath(),
        QStringLiteral("txt"), m_gui.fileDialog.get());
    if (path.isEmpty())
        return;
    LoadAddressList(path);
}

bool frmMain::LoadAddressList(const QString& path)
{
    AddressList list = ::LoadAddressList(path);
    QSet<QString> excluded;
    if (list.outcome == AddressList::Loaded && !m_mailing.exclusionFile.isEmpty()
        && !LoadExclusionList(m_mailing.exclusionFile, excluded)) {
        // Mailing people who asked not to be mailed is worse than not mailing at all.
        m_gui.messageBox->show(this, DeskMessages::Unreadable(m_mailing.exclusionFile), MessageBox::Warning);
        return false;
    }
    ApplyExclusions(list, excluded);
    if (list.outcome != AddressList::Loaded) {
        m_gui.messageBox->show(this,
                               list.outcome == AddressList::TooMany ? DeskMessages::TooManyAddresses(path)
                                                                    : DeskMessages::Unreadable(path),
                               MessageBox::Warning);
        return false;
    }
    // The path is shown only once its content is the list a run will send to.
    txtBccList->setText(
        OpenFile32::CompactPathToFit(txtBccList, path, OpenFile32::DT_PATH_ELLIPSIS, this));
    txtMax->setEnabled(true);
    m_listPath = path;
    m_addresses = list.addresses;
    m_addressColumn = list.addressColumn;
    m_fieldNames = list.fieldNames;
    m_fields = list.fields;
    m_invalidAddresses = list.invalid.size();
    const qsizetype n = m_addresses.size();
    lblNum->setText(QString::number(n));
    txtMax->setText(QString::number(std::min<qsizetype>(n, kMaxPerMail)));
    lblNumMail->setText(QString::number(CountMails()));
    QStringList lines;
    for (const QString& entry : list.invalid)
        lines.append(DeskMessages::InvalidExcluded(entry));
    for (const QString& entry : list.duplicates)
        lines.append(DeskMessages::DuplicateRemoved(entry));
    if (DeskMessages::ListNeedsSummary(list))
        lines.append(DeskMessages::ListSummary(list));
    if (!lines.isEmpty())
        AddStatusLines(lines);
    if (!list.invalid.isEmpty())
        m_gui.messageBox->show(this, DeskMessages::InvalidCount(list.invalid.size()), MessageBox::Warning);
    return true;
}

void frmMain::cmdBrowse_Click()
{
    const QChar nul(u'\0');
    const QString filter = QStringLiteral("Testo della mail (*.txt,*.htm,*.html)") + nul
                           + QStringLiteral("*.txt;*.htm;*.html") + nul + QStringLiteral("File testo (*.txt)") + nul
                           + QStringLiteral("*.txt") + nul + QStringLiteral("File Html (*.htm,*.html)") + nul
                           + QStringLiteral("*.htm;*.html");
    const QString path = OpenFile32::ShowFileDialog(this, 1, QStringLiteral("Seleziona la mail da inviare"),
                                                     QString(), filter, QDir::currentPath(),
                                                     QStringLiteral("txt"), m_gui.fileDialog.get());
    if (path.isEmpty())
        return;
    LoadMessageFile(path);
}

bool frmMain::LoadMessageFile(const QString& path)
{
    const MessageFile message = ::LoadMessageFile(path);
    if (message.outcome != MessageFile::Loaded) {
        const QString text = message.outcome == MessageFile::Empty     ? DeskMessages::EmptyMessage(path)
                             : message.outcome == MessageFile::NotText ? DeskMessages::NotText(path)
                                                                       : DeskMessages::Unreadable(path);
        m_gui.messageBox->show(this, text, MessageBox::Warning);
        return false;
    }
    txtAttach->setText(OpenFile32::CompactPathToFit(txtAttach, path, OpenFile32::DT_PATH_ELLIPSIS, this));
    m_message = message.text;
    txtMsg->setPlainText(message.text);
    m_asHtml = message.asHtml;
    return true;
}

bool frmMain::ValidateFields()
{
    auto refuse = [this](const QString& message, QWidget* focus) {
        m_gui.messageBox->show(this, message, MessageBox::NoIcon);
        focus->setFocus();
        return false;
    };
    // Each field's text and the control that takes the focus when it is missing.
    const std::map<RequiredField, std::pair<QString, QWidget*>> fields{
        {RequiredField::Server, {txtServer->text(), txtServer}},
        {RequiredField::SenderName, {txtFromName->text(), txtFromName}},
        {RequiredField::SenderAddress, {txtFrom->text(), txtFrom}},
        {RequiredField::AddressList, {txtBccList->text(), cmdBccList}},
        {RequiredField::Subject, {txtSubject->text(), txtSubject}},
        {RequiredField::MessageFile, {txtAttach->text(), cmdBrowse}},
    };
    for (RequiredField field : kRequiredFields) {
        const auto& [text, focus] = fields.at(field);
        if (text.isEmpty())
            return refuse(MissingFieldText(field), focus);
        // A list whose every entry was left out has no one to send to.
        if (field == RequiredField::AddressList && m_addresses.isEmpty() && m_invalidAddresses > 0)
            return refuse(DeskMessages::NoValidAddress(), cmdBccList);
    }
    // Only reachable when the text went while its path stayed: a blank mail is never sent.
    if (m_message.isEmpty())
        return refuse(QStringLiteral("Il testo della mail è vuoto: seleziona di nuovo il file"), cmdBrowse);
    return true;
}

// The run reads its inputs once, at its start: what the user does to the fields while it
// runs (Annulla, another file) changes nothing that it sends. A click while the run goes
// (the button then reads "Interrompi") stops it and never starts another.
void frmMain::cmdSend_Click()
{
    if (m_run) {
        cmdInterrupt_Click();
        return;
    }
    if (m_exiting || !poSendMail || m_engineCalls > 0)
        return;
    SendRun::Inputs inputs;
    QStringList batches;
    if (!PrepareRun(inputs, batches))
        return;
    m_run = std::make_unique<SendRun>(std::move(inputs), std::move(batches));
    RunConnection connection;
    connection.port = poSendMail->SMTPPort();
    connection.tlsMode = poSendMail->TLSMode();
    connection.caFile = poSendMail->TLSCAFile();
    connection.dkimDomain = poSendMail->DKIMDomain();
    connection.dkimSelector = poSendMail->DKIMSelector();
    connection.dkimKeyFile = poSendMail->DKIMKeyFile();
    connection.username = inputs.username;
    RunToEnd(connection);
}

void frmMain::RunToEnd(const RunConnection& connection)
{
    m_interrupted = false;
    m_mailFailure.clear();
    lblMail->setText(m_run->CounterText());
    if (m_run->MailCount() == 0) {
        poSendMail_Status(DeskMessages::EmptyList());
        m_run.reset();
        GiveFormBack();
        return;
    }
    const RunRetryPolicy retries = m_retryPolicy.value_or(RunRetryPolicy{m_mailing.retries, m_mailing.retryDelaySeconds});
    m_run->setRetryPolicy(retries.retries, retries.delaySeconds);
    const int connections = std::clamp(m_mailing.connections, 1, MailingSettings::kMostConnections);
    SetRunLimits(connections > 1);
    // The journal first, under the lock of the runs: without it nothing is sent.
    QString error;
    if (!m_run->OpenJournal(connection, error)) {
        m_run.reset();
        lblMail->clear();
        m_gui.messageBox->show(this, error, MessageBox::Warning);
        GiveFormBack();
        return;
    }
    cmdSend->setText(QStringLiteral("Interrompi"));
    cmdSend->setEnabled(true);
    QApplication::setOverrideCursor(Qt::WaitCursor);

    m_runStatus = std::make_shared<RunStatusFilter>();
    if (connections > 1) {
        ExecuteParallel(connections);
    } else {
        SendRun::Events events;
        events.afterMail = [this](clsSendMail& engine, int) {
            txtServer->setText(engine.SMTPHost());
            txtServer->setCursorPosition(0);
            lblMail->setText(m_run->CounterText());
            // The run has listed the failed mail; what the user can mend follows it.
            const QString hint = ItalianHint(std::exchange(m_mailFailure, QString()));
            if (!hint.isEmpty())
                AddStatusLines({hint});
        };
        // Failures, retries and waits are lines of "Stato invio", so that a long run with the
        // server down does not open a box per mail.
        events.notice = [this](const QString& line) { AddStatusLines({line}); };
        events.wait = [this](const QDateTime& until, const QString& why) { return WaitUntil(until, why); };
        m_run->Execute(EngineCaller(), events);
    }
    m_runStatus.reset();

    // The run is over: the normal pointer comes back before any message about its end.
    QApplication::restoreOverrideCursor();
    lblProgress->clear();
    lblMail->setText(m_run->CounterText());
    WriteRunLog(!m_exiting && !m_exitWhenIdle);
    if (m_interrupted && !m_exiting)
        AddStatusLines({DeskMessages::Interrupted(m_run->Accepted())});
    ExcludeUnknownUsers();
    if (!m_exiting && !m_exitWhenIdle) {
        // The form is back ("Invia") while the boxes about the run's end are read.
        GiveFormBack();
        // A failure every later mail would meet too ended the run: its own message, at once.
        const bool permanent = m_run->StoppedByPermanentFailure();
        if (permanent)
            m_gui.messageBox->show(this, DeskMessages::PermanentFailure(m_run->PermanentFailure()),
                                   MessageBox::NoIcon);
        // One box sums up a run that did not reach everyone; a run the user stopped is told in
        // "Stato invio", and one the permanent failure ended needs a summary only when other
        // failures or refusals came before it.
        const bool summary = permanent ? m_run->FailedMails() > 1 || m_run->RefusedRecipients() > 0
                                       : !m_interrupted && (!m_run->AllAccepted() || m_run->RefusedRecipients() > 0);
        if (summary)
            ShowRunSummary();
    }
    m_run.reset();
    if (ExitIfRequested() || m_exiting)
        return;
    GiveFormBack();
}

// Addresses the server refused as unknown users would be refused by every later run: when the
// options ask for it, they go to the exclusion list.
void frmMain::ExcludeUnknownUsers()
{
    if (!m_mailing.excludeRefused || m_mailing.exclusionFile.isEmpty())
        return;
    QStringList unknown;
    for (const RunRecipient& r : m_run->recipients()) {
        // The reply as the server gave it, its code first.
        const QString reply = r.reply.startsWith(r.code) ? r.reply : r.code + u' ' + r.reply;
        if (r.state == RunRecipient::Refused && IsUnknownUserRefusal(reply))
            unknown.append(r.address);
    }
    if (unknown.isEmpty())
        return;
    const int added = AppendToExclusionList(m_mailing.exclusionFile, unknown, QDateTime::currentDateTime());
    if (added < 0)
        AddStatusLines({QStringLiteral("Impossibile aggiungere gli utenti sconosciuti alla lista di esclusione %1.")
                            .arg(m_mailing.exclusionFile)});
    else if (added == 1)
        AddStatusLines({QStringLiteral("1 indirizzo rifiutato come utente sconosciuto è stato aggiunto alla lista "
                                       "di esclusione %1.")
                            .arg(m_mailing.exclusionFile)});
    else if (added > 1)
        AddStatusLines({QStringLiteral("%1 indirizzi rifiutati come utenti sconosciuti sono stati aggiunti alla "
                                       "lista di esclusione %2.")
                            .arg(added)
                            .arg(m_mailing.exclusionFile)});
}

// The limits of "Opzioni...", counting what both programs sent in the last 24 hours; a run
// without limits leaves that count alone. When the day's budget is spent the user chooses:
// stop now (the run stays in its journal, to resume later) or wait here until it has room.
void frmMain::SetRunLimits(bool parallel)
{
    const LimitSettings limits = m_mailing.limits();
    if (!limits.any())
        return;
    LimitGate gate = LimitGateOf(
        std::make_shared<RunLimits>(limits, BudgetPath(), [] { return QDateTime::currentDateTime(); }));
    if (!parallel) {
        gate.before = [this, before = gate.before, waitForBudget = false](int recipients,
                                                                          const QDateTime& now) mutable {
            LimitDecision decision = before(recipients, now);
            if (decision.kind != LimitDecision::Stop || m_exiting)
                return decision;
            if (!waitForBudget)
                waitForBudget = !AskStopAtDailyLimit(decision.why);
            if (waitForBudget)
                decision.kind = LimitDecision::Wait;
            return decision;
        };
        m_run->setLimits(std::move(gate));
        return;
    }
    // The connections' threads consult the limits under the run's lock, and a box belongs to the
    // window's thread: the question goes there, and the threads meanwhile wait a second at a
    // time (a wait that short is not told) until it has its answer.
    enum Answer { Unasked, Asking, Wait, Stop };
    auto answer = std::make_shared<std::atomic<int>>(Unasked);
    gate.before = [this, before = gate.before, answer](int recipients, const QDateTime& now) {
        LimitDecision decision = before(recipients, now);
        if (decision.kind != LimitDecision::Stop)
            return decision;
        int unasked = Unasked;
        if (answer->compare_exchange_strong(unasked, Asking))
            QMetaObject::invokeMethod(
                this,
                [this, answer, why = decision.why] {
                    const bool stop = !m_run || m_interrupted || m_exiting || AskStopAtDailyLimit(why);
                    answer->store(stop ? Stop : Wait);
                },
                Qt::QueuedConnection);
        switch (answer->load()) {
        case Stop:
            break;
        case Wait:
            decision.kind = LimitDecision::Wait;
            break;
        default:
            decision.kind = LimitDecision::Wait;
            decision.until = now.addSecs(1);
            break;
        }
        return decision;
    };
    m_run->setLimits(std::move(gate));
}

bool frmMain::AskStopAtDailyLimit(const QString& why)
{
    const bool busy = QApplication::overrideCursor() != nullptr;
    if (busy)
        QApplication::restoreOverrideCursor();
    const bool stop = m_gui.messageBox->ask(
        this, why
                  + QStringLiteral(".\n\nFermare l'invio e riprenderlo domani? Con \"No\" l'invio "
                                   "attende qui e riprende da solo."));
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    return stop;
}

void frmMain::ExecuteParallel(int connections)
{
    // What every engine takes from the window's: its connection settings, read here once.
    const EngineConnectionSettings settings = EngineConnectionSettings::Of(*poSendMail);
    const EngineServices base = m_services;
    const std::shared_ptr<RunStatusFilter> filter = m_runStatus;
    // Made in the thread that uses it, with an event pump and a clock of its own (the system
    // clock keeps what it last read): the window's TCP and TLS makers are all it shares.
    const SendRun::EngineMaker makeEngine = [this, settings, base, filter] {
        EngineServices services = base;
        services.settings = std::make_shared<NoSettings>();
        services.pump = std::make_shared<QtEventPump>();
        services.clock = std::make_shared<SystemClock>();
        auto made = std::make_unique<clsSendMail>(services);
        clsSendMail* e = made.get();
        settings.ApplyTo(*e);
        QObject::connect(e, &clsSendMail::Status, e, [this, filter](const QString& status) {
            if (filter->Take(status))
                QMetaObject::invokeMethod(
                    this, [this, status] { AddStatusLines({status}); }, Qt::QueuedConnection);
        });
        QObject::connect(e, &clsSendMail::SendFailed, e,
                         [e](const QString& explanation) { e->setProperty(kMailFailure, explanation); });
        return made;
    };

    // Called in the connections' threads under the run's lock: what the widgets show is worked
    // out there and handed to the window's thread.
    SendRun::Events events;
    events.afterMail = [this](clsSendMail& engine, int number) {
        const QString host = engine.SMTPHost();
        const QString counter = m_run->CounterText();
        const int mails = m_run->MailCount();
        // With several mails under way at once, the progress is the run's, by its mails.
        const int percent = mails > 0 ? std::clamp((number + 1) * 100 / mails, 0, 100) : 100;
        const QString hint = ItalianHint(engine.property(kMailFailure).toString());
        engine.setProperty(kMailFailure, QVariant());
        QMetaObject::invokeMethod(
            this,
            [this, host, counter, percent, hint] {
                txtServer->setText(host);
                txtServer->setCursorPosition(0);
                lblMail->setText(counter);
                lblProgress->setText(ProgressText(percent));
                if (!hint.isEmpty())
                    AddStatusLines({hint});
            },
            Qt::QueuedConnection);
    };
    events.notice = [this](const QString& line) {
        QMetaObject::invokeMethod(
            this, [this, line] { AddStatusLines({line}); }, Qt::QueuedConnection);
    };
    // The run waits inside, each thread for itself; "Interrompi" ends every wait at once.
    events.wait = [](const QDateTime&, const QString&) { return true; };
    // Counted as a call into the engine: a stop signal ends the run first, as with one
    // connection, and the window's engine stays until the run is over.
    CallEngine([&](clsSendMail&) { m_run->ExecuteParallel(connections, makeEngine, events); });
}

void frmMain::GiveFormBack()
{
    cmdSend->setText(QStringLiteral("Invia"));
    cmdSend->setEnabled(true);
    cmdTest->setEnabled(true);
}

bool frmMain::WaitUntil(const QDateTime& until, const QString& why)
{
    if (!m_run || m_run->Stopped() || m_exiting)
        return false;
    const qint64 ms = QDateTime::currentDateTime().msecsTo(until);
    if (ms > 0) {
        lblProgress->setText(why);
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        // A longer wait ends early and is asked for again by the run.
        timer.start(int(std::min<qint64>(ms, 24LL * 3600 * 1000)));
        // Nothing is under way meanwhile: the normal pointer.
        const bool busy = QApplication::overrideCursor() != nullptr;
        if (busy)
            QApplication::restoreOverrideCursor();
        m_waitLoop = &loop;
        loop.exec();
        m_waitLoop = nullptr;
        if (busy && !m_exiting)
            QApplication::setOverrideCursor(Qt::WaitCursor);
        lblProgress->clear();
    }
    return m_run && !m_run->Stopped() && !m_exiting;
}

void frmMain::ShowRunSummary()
{
    if (m_gui.messageBox->showWithAction(this, m_run->SummaryText(), QStringLiteral("Salva rapporto..."),
                                         MessageBox::NoIcon))
        SaveRunReport();
}

void frmMain::SaveRunReport()
{
    if (!m_gui.fileDialog)
        return;
    const QString name
        = QStringLiteral("rapporto-%1.csv").arg(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    const QString path = m_gui.fileDialog->getSaveFileName(
        this, QStringLiteral("Salva il rapporto dell'invio"), name, QStringLiteral("File CSV (*.csv)"),
        QDir::currentPath(), QStringLiteral("csv"));
    if (path.isEmpty())
        return;
    QString reason;
    if (!m_run->WriteReport(path, reason))
        m_gui.messageBox->show(this, reason, MessageBox::Warning);
}

void frmMain::OfferUnfinishedRun()
{
    if (m_run || m_exiting || !poSendMail || m_engineCalls > 0)
        return;
    QString path;
    QString error;
    const std::optional<RunRecord> record = SendRun::FindUnfinished(path, error);
    if (!record) {
        if (!error.isEmpty())
            OfferFreshStart(path, error);
        return;
    }
    // A run going on in another window or in vandoro-send is not offered: it is not interrupted.
    {
        QString held;
        if (!RunLock::Acquire(held))
            return;
    }
    OfferResume(*record, path);
}

void frmMain::ResumeRun(const QString& journalPath)
{
    if (m_run || m_exiting || !poSendMail || m_engineCalls > 0)
        return;
    RunRecord record;
    QString error;
    if (!RunJournal::Read(journalPath, record, error)) {
        OfferFreshStart(journalPath, error);
        return;
    }
    if (!record.Unfinished()) {
        m_gui.messageBox->show(this, QStringLiteral("L'invio del %1 è terminato: non ha destinatari da servire.")
                                         .arg(record.started.toString(QStringLiteral("dd/MM/yyyy HH:mm"))),
                               MessageBox::Information);
        return;
    }
    OfferResume(record, journalPath);
}

void frmMain::OfferResume(const RunRecord& record, const QString& path)
{
    if (!m_gui.messageBox->ask(this, SendRun::ResumeOffer(record)))
        return;
    // The password is never journalled: the one of the server options, if the user gave it.
    if (record.inputs.useAuthentication && m_serverOptions.password.isEmpty()) {
        m_gui.messageBox->show(this,
                               QStringLiteral("L'invio accede al server come %1: serve la password. Scrivila in "
                                              "\"Opzioni...\", poi riprendi l'invio.")
                                   .arg(record.inputs.username),
                               MessageBox::Warning);
        return;
    }
    StartResumedRun(record, path);
}

void frmMain::StartResumedRun(const RunRecord& record, const QString& path)
{
    if (m_run || m_exiting || !poSendMail || m_engineCalls > 0)
        return;
    m_run = std::make_unique<SendRun>(record, path);
    m_run->setPassword(m_serverOptions.password);
    cmdSend->setEnabled(false);
    cmdTest->setEnabled(false);
    lstStatus->clear();
    // The fields show what the run sends, which nothing changes while it goes.
    const QList<QLineEdit*> fields{txtServer, txtFromName, txtFrom, txtSubject};
    QStringList before;
    for (QLineEdit* field : fields)
        before.append(field->text());
    const QStringList frozen{record.inputs.server, record.inputs.fromName, record.inputs.from,
                             record.inputs.subject};
    for (qsizetype i = 0; i < fields.size(); ++i) {
        fields.at(i)->setText(frozen.at(i));
        fields.at(i)->setCursorPosition(0);
        fields.at(i)->setReadOnly(true);
    }
    cmdReset->setEnabled(false);
    // The engine connects as the run was made to, and remembers none of it.
    const ServerOptions remembered = ServerOptions::fromEngine(*poSendMail);
    const bool persistent = poSendMail->PersistentSettings();
    poSendMail->setPersistentSettings(false);
    ServerOptions journalled = remembered;
    journalled.port = record.connection.port;
    journalled.tlsMode = record.connection.tlsMode;
    journalled.caFile = record.connection.caFile;
    journalled.dkimDomain = record.connection.dkimDomain;
    journalled.dkimSelector = record.connection.dkimSelector;
    journalled.dkimKeyFile = record.connection.dkimKeyFile;
    journalled.applyConnection(*poSendMail);

    RunToEnd(record.connection);

    if (poSendMail) {
        remembered.applyConnection(*poSendMail);
        poSendMail->setPersistentSettings(persistent);
    }
    if (m_exiting)
        return;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        fields.at(i)->setReadOnly(false);
        fields.at(i)->setText(before.at(i));
        fields.at(i)->setCursorPosition(0);
    }
    cmdReset->setEnabled(true);
}

void frmMain::OfferFreshStart(const QString& path, const QString& error)
{
    const QString question = error + QStringLiteral("\n\nMettere da parte il registro e ricominciare da capo? "
                                                    "Il registro resta nella sua cartella con il nome \"%1\".")
                                         .arg(QFileInfo(path).fileName() + QStringLiteral(".danneggiato"));
    if (path.isEmpty() || !m_gui.messageBox->ask(this, question, MessageBox::Warning))
        return;
    if (!QFile::rename(path, path + QStringLiteral(".danneggiato")))
        m_gui.messageBox->show(this, QStringLiteral("Impossibile rinominare il registro dell'invio %1.").arg(path),
                               MessageBox::Warning);
}

void frmMain::cmdInterrupt_Click()
{
    if (!m_run || m_interrupted)
        return;
    m_interrupted = true;
    m_run->Stop();
    // The click is handled inside the engine's wait: the mail in progress ends there, in order.
    if (poSendMail)
        poSendMail->Interrupt();
    // A run waiting for a retry or a limit stops waiting at once.
    if (m_waitLoop)
        m_waitLoop->quit();
    // The button has done its work; it reads "Invia" again when the run has given the form back.
    cmdSend->setEnabled(false);
}

void frmMain::StopSignal_Received(int)
{
    if (m_exiting)
        return;
    // Inside a call into the engine, or a run's wait, the run is ended first, so that it leaves
    // its record and journal and no half mail; otherwise the program ends now.
    if (m_engineCalls == 0 && !m_waitLoop) {
        ExitProgram();
        return;
    }
    m_exitWhenIdle = true;
    if (m_run)
        cmdInterrupt_Click();
    else if (poSendMail)
        poSendMail->Interrupt();
    // A call that does not end soon (a server that went silent) does not hold the program:
    // it ends as "Esci" ends it, the run's record written all the same.
    QTimer::singleShot(kStopGraceMs, this, [this] {
        if (!m_exiting)
            ExitProgram();
    });
}

bool frmMain::ExitIfRequested()
{
    if (!m_exitWhenIdle || m_engineCalls > 0)
        return false;
    ExitProgram();
    return true;
}

// What a run and a test send both do before they start: the fields checked and read, the
// buttons held, the status list cleared, the list cut into its mails.
bool frmMain::PrepareRun(SendRun::Inputs& inputs, QStringList& batches)
{
    if (!ValidateFields() || !MakeRunInputs(inputs))
        return false;
    cmdSend->setEnabled(false);
    cmdTest->setEnabled(false);
    lstStatus->clear();
    batches = BuildBatches(m_addresses, inputs.personal ? 1 : PerMailCount(txtMax->text()));
    return true;
}

// How a run reaches the engine: not at all once the window is closing.
SendRun::EngineCall frmMain::EngineCaller()
{
    return [this](const std::function<void(clsSendMail&)>& f) {
        if (!poSendMail || m_exiting)
            return false;
        CallEngine(f);
        return true;
    };
}

bool frmMain::MakeRunInputs(SendRun::Inputs& inputs)
{
    inputs.server = txtServer->text();
    inputs.from = txtFrom->text();
    inputs.fromName = txtFromName->text();
    inputs.subject = txtSubject->text();
    inputs.message = m_message;
    inputs.asHtml = m_asHtml;
    inputs.textPart = m_mailing.textPart;
    inputs.unsubscribeMailto = m_mailing.unsubscribeMailto;
    inputs.listId = m_mailing.listId;
    inputs.useAuthentication = m_serverOptions.useAuthentication;
    inputs.username = m_serverOptions.username;
    inputs.password = m_serverOptions.password;
    inputs.personal = m_mailing.personal;
    if (!inputs.personal)
        return true;
    inputs.unsubscribeUrl = m_mailing.unsubscribeUrl;
    inputs.addressColumn = m_addressColumn;
    inputs.fieldNames = m_fieldNames;
    inputs.fields = m_fields;
    MergeValues columns;
    columns.addressColumn = m_addressColumn;
    columns.fieldNames = m_fieldNames;
    const QString unknown = UnknownMergeField({inputs.subject, inputs.message, inputs.unsubscribeUrl}, columns);
    if (unknown.isEmpty())
        return true;
    m_gui.messageBox->show(this, DeskMessages::UnknownField(unknown), MessageBox::Warning);
    return false;
}

void frmMain::cmdTest_Click()
{
    if (m_run || m_exiting || !poSendMail)
        return;
    if (m_mailing.testAddress.isEmpty()) {
        m_gui.messageBox->show(this, QStringLiteral("Scrivi in \"Opzioni...\" l'indirizzo per la prova."),
                               MessageBox::Warning);
        return;
    }
    SendRun::Inputs inputs;
    QStringList batches;
    if (!PrepareRun(inputs, batches))
        return;
    const SendRun test(inputs, batches);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QString failure;
    const bool sent = test.SendTest(
        EngineCaller(),
        m_mailing.testAddress, failure);
    QApplication::restoreOverrideCursor();
    if (m_exiting || ExitIfRequested())
        return;
    // A failure has had its message from the engine's SendFailed already.
    if (sent)
        m_gui.messageBox->show(this, DeskMessages::TestSent(m_mailing.testAddress), MessageBox::NoIcon);
    cmdSend->setEnabled(true);
    cmdTest->setEnabled(true);
}

void frmMain::cmdPreview_Click()
{
    if (!poSendMail || m_exiting)
        return;
    // A preview already open shows the fields as they were: a new one takes its place.
    if (auto* open = findChild<dlgPreview*>())
        open->close();
    // The mail as a run would build its first: the text is needed, and in personal mails the
    // list that gives the first recipient's fields.
    if (txtAttach->text().isEmpty() || m_message.isEmpty()) {
        m_gui.messageBox->show(this, MissingFieldText(RequiredField::MessageFile), MessageBox::NoIcon);
        cmdBrowse->setFocus();
        return;
    }
    if (m_mailing.personal && m_addresses.isEmpty()) {
        m_gui.messageBox->show(this, MissingFieldText(RequiredField::AddressList), MessageBox::NoIcon);
        cmdBccList->setFocus();
        return;
    }
    SendRun::Inputs inputs;
    if (!MakeRunInputs(inputs))
        return;
    const SendRun run(inputs, BuildBatches(m_addresses, inputs.personal ? 1 : PerMailCount(txtMax->text())));
    auto* dialog = new dlgPreview(run, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void frmMain::WriteRunLog(bool reportFailure)
{
    if (!m_run || m_run->LogWritten())
        return;
    QString reason;
    if (m_run->WriteLog(m_services.clock->now(), reason))
        return;
    if (reportFailure)
        m_gui.messageBox->show(this, DeskMessages::LogNotWritten(reason), MessageBox::Warning);
    else
        qWarning("%s", qUtf8Printable(DeskMessages::LogNotWritten(reason)));
}

void frmMain::cmdOptions_Click()
{
    if (!poSendMail || m_exiting)
        return;
    if (auto* open = findChild<dlgOptions*>()) {
        open->raise();
        return;
    }
    auto* dialog = new dlgOptions(m_serverOptions, m_gui, this);
    dialog->setMailing(m_mailing);
    dialog->setCheckTarget(txtServer->text().trimmed(), txtFrom->text().trimmed());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        m_serverOptions = dialog->options();
        const MailingSettings mailing = dialog->mailing();
        const bool newExclusions = mailing.exclusionFile != m_mailing.exclusionFile;
        m_mailing = mailing;
        if (m_services.settings)
            m_mailing.write(*m_services.settings);
        // The loaded list is filtered again through the new exclusion list.
        if (newExclusions && !m_listPath.isEmpty() && !m_run)
            LoadAddressList(m_listPath);
        // Personal mails are one to an address.
        if (!m_addresses.isEmpty() && !m_run)
            lblNumMail->setText(QString::number(CountMails()));
        if (!poSendMail)
            return;
        m_serverOptions.applyConnection(*poSendMail);
        m_serverOptions.applyLogin(*poSendMail);
    });
    dialog->open();
}

void frmMain::cmdLog_Click()
{
    if (OpenFile32::FileExists(SendLogPath()))
        dlgRuns::AttachTo(Archivio::Open(this, SendLogPath(), m_gui), m_gui,
                         [this](const QString& journal) { ResumeRun(journal); });
    else
        m_gui.messageBox->show(this, QStringLiteral("Nessun file di log presente."), MessageBox::Warning);
}

// Every open window goes, then the program ends at once, whatever it was doing. While a
// Send is under way the engine is still on the call stack and the event loop cannot be left
// through it, so the process ends there and the system closes the connection.
void frmMain::ExitProgram()
{
    if (m_exiting)
        return;
    m_exiting = true;
    // A run cut short still leaves its record, so that a second run does not mail the same
    // people again.
    if (m_run) {
        m_run->Stop();
        WriteRunLog(false);
    }
    if (m_waitLoop)
        m_waitLoop->quit();
    const QList<QWidget*> windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows)
        if (window != this && window->isVisible())
            window->close();
    hide();
    Form_Unload();
    if (m_endProgram)
        m_endProgram();
    else if (m_engineCalls > 0)
        std::_Exit(0);
    else
        QCoreApplication::exit(0);
}

void frmMain::Form_Unload()
{
    if (m_engineCalls > 0)
        return;
    // Closing an open connection lets events run while the engine goes: by then the window
    // already has no engine.
    delete std::exchange(poSendMail, nullptr);
}

void frmMain::poSendMail_Progress(int lPercentCompete)
{
    if (!poSendMail)
        return;
    lblProgress->setText(ProgressText(lPercentCompete));
}

void frmMain::poSendMail_SendFailed(const QString& Explanation)
{
    if (!poSendMail)
        return;
    lblProgress->clear();
    // In a run the failure goes to "Stato invio" once its mail is over, and the run's end sums
    // them up: no box interrupts the run.
    if (m_run) {
        m_mailFailure = Explanation;
        return;
    }
    // Outside a run (the test send) the failure has its box, read with the normal pointer.
    const bool busy = QApplication::overrideCursor() != nullptr;
    if (busy)
        QApplication::restoreOverrideCursor();
    if (m_gui.messageBox && !m_exitWhenIdle)
        m_gui.messageBox->show(this, DeskMessages::FailedMail(WithItalianHint(Explanation)), MessageBox::NoIcon);
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    cmdSend->setEnabled(true);
    cmdTest->setEnabled(true);
}

void frmMain::poSendMail_SendSuccesful()
{
    if (!poSendMail)
        return;
    lblProgress->clear();
    lblMail->clear();
}

void frmMain::poSendMail_Status(const QString& Status)
{
    if (!poSendMail || (m_runStatus && !m_runStatus->Take(Status)))
        return;
    AddStatusLines({Status});
}

QString frmMain::DroppedLinesText()
{
    return QStringLiteral("Righe più vecchie tolte: l'intero invio è in \"File di log\", \"Invii registrati...\"");
}

// The lines go in at once and the list scrolls once, to its new last line. Past the most lines
// kept, the oldest go a tenth of the list at a time, so that rows are removed now and then
// rather than for every line.
void frmMain::AddStatusLines(const QStringList& lines)
{
    if (lines.isEmpty())
        return;
    lstStatus->addItems(lines);
    if (lstStatus->count() > kMaxStatusLines) {
        if (!isDroppedLinesNote(lstStatus->item(0))) {
            auto* note = new QListWidgetItem(DroppedLinesText());
            note->setData(Qt::UserRole, true);
            lstStatus->insertItem(0, note);
        }
        const int keep = kMaxStatusLines - kMaxStatusLines / 10;
        lstStatus->model()->removeRows(1, lstStatus->count() - keep);
    }
    lstStatus->setCurrentRow(lstStatus->count() - 1);
    lstStatus->scrollToBottom();
    lstStatus->clearSelection();
}

void frmMain::CenterControlsVertical(float spacing, bool alignLeft, const QList<QWidget*>& cnts)
{
    m_geometry.CenterControlsVertical(spacing, alignLeft, cnts);
}

void frmMain::AlignControlsLeft(bool copyWidth, QWidget* base, const QList<QWidget*>& cnts)
{
    m_geometry.AlignControlsLeft(copyWidth, base, cnts);
}

void frmMain::CenterControlsHorizontal(float space, bool AlignTop, const QList<QWidget*>& cnts)
{
    m_geometry.CenterControlsHorizontal(space, AlignTop, cnts);
}

void frmMain::AlignControlsTop(bool StandardizeHeight, QWidget* base, const QList<QWidget*>& cnts)
{
    m_geometry.AlignControlsTop(StandardizeHeight, base, cnts);
}

void frmMain::CenterControlRelativeVertical(QWidget* ctl, QWidget* RelativeTo)
{
    m_geometry.CenterControlRelativeVertical(ctl, RelativeTo);
}

void frmMain::CenterControlRelativeVerticalPos(QWidget* ctl, QWidget* RelativeTo, qint16 num)
{
    m_geometry.CenterControlRelativeVerticalPos(ctl, RelativeTo, num);
}

void frmMain::CenterControlRelativeVerticalTop(QWidget* ctl, QWidget* RelativeTo)
{
    m_geometry.CenterControlRelativeVerticalTop(ctl, RelativeTo);
}

void frmMain::CenterControlRelativeVerticalAlto(QWidget* ctl, QWidget* RelativeTo)
{
    m_geometry.CenterControlRelativeVerticalAlto(ctl, RelativeTo);
}

void frmMain::SetHorizontalDistance(float distance, bool StandardizeWidth, bool AlignTop,
                                    const QList<QWidget*>& cnts)
{
    m_geometry.SetHorizontalDistance(distance, StandardizeWidth, AlignTop, cnts);
}

void frmMain::CenterControlsRelativeHorizontal(QWidget* RelativeTo, float space, const QList<QWidget*>& cnts)
{
    m_geometry.CenterControlsRelativeHorizontal(RelativeTo, space, cnts);
}
