#include "app/frmMain.h"

#include "desktop/OpenFile32.h"
#include "desktop/ProgramResources.h"
#include "engine/clsSendMail.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <cstdlib>
#include <type_traits>
#include <utility>

namespace {

const QString kCaption = QStringLiteral("Invio mail a liste di utenti");
constexpr float kClientWidth = 7875;
constexpr float kOuterHeight = 5700;

// "MS Sans Serif" 8.25 pt is not there on Linux; DejaVu Sans at 7 pt is the largest size at
// which every caption fits its control.
QFont windowFont()
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(7);
    return font;
}

QFont boldFont()
{
    QFont font = windowFont();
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

}

frmMain::frmMain(const Platform& platform, QWidget* parent) : QWidget(parent), m_platform(platform)
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowTitle(kCaption);
    setWindowIcon(ProgramResources::Icon());
    setFont(windowFont());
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
    m_twips[control] = Layout::Control{left, top, width, height};
    ApplyGeometry(control);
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
    ApplyGeometry({lblNum, lblNumMail});

    cmdLog = AddControl<QPushButton>(this, 0, 0, 1275, 315);
    cmdLog->setText(QStringLiteral("File di log"));
    cmdHelp = AddControl<QPushButton>(this, 0, 0, 1275, 315);
    cmdHelp->setText(QStringLiteral("Istruzioni"));
    cmdExit = AddControl<QPushButton>(this, 0, 0, 1275, 315);
    cmdExit->setText(QStringLiteral("Esci"));
    Image1 = AddControl<QLabel>(this, 0, 0, 615, 495);
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    for (QPushButton* button : {cmdSend, cmdReset, cmdBccList, cmdBrowse, cmdLog, cmdHelp, cmdExit})
        button->setAutoDefault(false);
    connect(cmdReset, &QPushButton::clicked, this, &frmMain::cmdReset_Click);
    connect(cmdExit, &QPushButton::clicked, this, &frmMain::cmdExit_Click);
    connect(cmdHelp, &QPushButton::clicked, this, &frmMain::cmdHelp_Click);
}

// Tab moves through the fields first, then the buttons; the hidden txtMsg and the disabled
// txtMax are passed over by Qt itself.
void frmMain::SetFocusOrder()
{
    const QList<QWidget*> order{txtServer, txtFromName, txtFrom, txtSubject, txtMsg, cmdBrowse, cmdSend,
                                cmdReset,  lstStatus,   cmdExit, cmdBccList, txtMax, cmdHelp, cmdLog};
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order.at(i - 1), order.at(i));
}

void frmMain::Form_Load()
{
    poSendMail = new clsSendMail(m_platform);
    connect(poSendMail, &clsSendMail::Progress, this, &frmMain::poSendMail_Progress);
    connect(poSendMail, &clsSendMail::SendFailed, this, &frmMain::poSendMail_SendFailed);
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
    const double dpi = dotsPerInch();
    const int border = style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    const int titleBar = style()->pixelMetric(QStyle::PM_TitleBarHeight);
    const int clientWidth = Layout::TwipsToPixels(kClientWidth, dpi);
    const int outerHeight = Layout::TwipsToPixels(kOuterHeight, dpi);
    const int clientHeight = outerHeight - titleBar - 2 * border;
    setFixedSize(clientWidth, clientHeight);
    m_client = Layout::ClientArea{kClientWidth, Layout::PixelsToTwips(clientHeight, dpi)};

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
    CenterControlRelativeVerticalPos(cmdLog, lstStatus, -400);
    CenterControlRelativeVerticalPos(cmdHelp, lstStatus, 150);
    CenterControlRelativeVerticalTop(cmdExit, lstStatus);
    CenterControlRelativeVerticalTop(Image1, lblMail);
    CenterControlRelativeVerticalAlto(fraOption, lstStatus);
    AlignControlsTop(false, txtMsg, {lblMsg});
    AlignControlsTop(false, lstStatus, {lblStatus});
    AlignControlsLeft(true, txtServer,
                      {txtFromName, txtFrom, txtBccList, txtSubject, lstStatus, txtAttach, lblProgress, lblMail});
    AlignControlsLeft(true, cmdSend, {cmdReset, cmdBrowse, cmdBccList, fraOption});
}

void frmMain::LoadRememberedFields()
{
    if (!poSendMail)
        return;
    poSendMail->setPersistentSettings(true);
    txtServer->setText(poSendMail->SMTPHost());
    txtFrom->setText(poSendMail->from());
    txtFromName->setText(poSendMail->FromDisplayName());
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
    OpenFile32::ShowHelpPage(QStringLiteral("vandoro.htm"), 101, m_platform.desktop.get());
}

void frmMain::closeEvent(QCloseEvent* event)
{
    event->accept();
    ExitProgram();
}

// Every open window goes, then the program ends at once, whatever it was doing. While a
// Send is under way the engine is still on the call stack and the event loop cannot be left
// through it, so the process ends there and the system closes the connection.
void frmMain::ExitProgram()
{
    if (m_exiting)
        return;
    m_exiting = true;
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
    lblProgress->setText(QString::number(lPercentCompete) + QStringLiteral("% completato"));
}

void frmMain::poSendMail_SendFailed(const QString& Explanation)
{
    if (!poSendMail)
        return;
    if (m_platform.messageBox)
        m_platform.messageBox->show(this,
                                    QStringLiteral("Invio mail fallito per la seguente ragione: \n") + Explanation,
                                    MessageBox::NoIcon);
    lblProgress->clear();
    cmdSend->setEnabled(true);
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
    if (!poSendMail)
        return;
    lstStatus->addItem(Status);
    lstStatus->setCurrentRow(lstStatus->count() - 1);
    lstStatus->scrollToBottom();
    lstStatus->clearSelection();
}

void frmMain::CenterControlsVertical(float spacing, bool alignLeft, const QList<QWidget*>& cnts)
{
    Layout::CenterControlsVertical(m_client, spacing, alignLeft, twips(cnts));
    ApplyGeometry(cnts);
}

void frmMain::AlignControlsLeft(bool copyWidth, QWidget* base, const QList<QWidget*>& cnts)
{
    Layout::AlignControlsLeft(copyWidth, twips(base), twips(cnts));
    ApplyGeometry(cnts);
}

void frmMain::CenterControlsHorizontal(float space, bool AlignTop, const QList<QWidget*>& cnts)
{
    Layout::CenterControlsHorizontal(m_client, space, AlignTop, twips(cnts));
    ApplyGeometry(cnts);
}

void frmMain::AlignControlsTop(bool StandardizeHeight, QWidget* base, const QList<QWidget*>& cnts)
{
    Layout::AlignControlsTop(StandardizeHeight, twips(base), twips(cnts));
    ApplyGeometry(cnts);
}

void frmMain::CenterControlRelativeVertical(QWidget* ctl, QWidget* RelativeTo)
{
    Layout::CenterControlRelativeVertical(twips(ctl), twips(RelativeTo));
    ApplyGeometry(ctl);
}

void frmMain::CenterControlRelativeVerticalPos(QWidget* ctl, QWidget* RelativeTo, qint16 num)
{
    Layout::CenterControlRelativeVerticalPos(twips(ctl), twips(RelativeTo), num);
    ApplyGeometry(ctl);
}

void frmMain::CenterControlRelativeVerticalTop(QWidget* ctl, QWidget* RelativeTo)
{
    Layout::CenterControlRelativeVerticalTop(twips(ctl), twips(RelativeTo));
    ApplyGeometry(ctl);
}

void frmMain::CenterControlRelativeVerticalAlto(QWidget* ctl, QWidget* RelativeTo)
{
    Layout::CenterControlRelativeVerticalAlto(twips(ctl), twips(RelativeTo));
    ApplyGeometry(ctl);
}

void frmMain::SetHorizontalDistance(float distance, bool StandardizeWidth, bool AlignTop,
                                    const QList<QWidget*>& cnts)
{
    Layout::SetHorizontalDistance(distance, StandardizeWidth, AlignTop, twips(cnts));
    ApplyGeometry(cnts);
}

void frmMain::CenterControlsRelativeHorizontal(QWidget* RelativeTo, float space, const QList<QWidget*>& cnts)
{
    Layout::CenterControlsRelativeHorizontal(twips(RelativeTo), space, twips(cnts));
    ApplyGeometry(cnts);
}

const Layout::Control* frmMain::twipsOf(const QWidget* control) const
{
    const auto found = m_twips.find(control);
    return found == m_twips.end() ? nullptr : &found->second;
}

Layout::Control* frmMain::twips(const QWidget* control)
{
    const auto found = m_twips.find(control);
    return found == m_twips.end() ? nullptr : &found->second;
}

Layout::ControlList frmMain::twips(const QList<QWidget*>& controls)
{
    Layout::ControlList list;
    for (const QWidget* control : controls)
        list.append(twips(control));
    return list;
}

// Twips become pixels here and only here. The two count labels are one digit wide by design,
// but their numbers grow: they are drawn in a wider box that keeps their alignment point
// (the centre of lblNum, the left edge of lblNumMail), so that no count is cut.
void frmMain::ApplyGeometry(QWidget* control)
{
    const Layout::Control* t = twips(control);
    if (!t)
        return;
    Layout::Control shown = *t;
    constexpr float countWidth = 600;
    if (control == lblNum) {
        shown.Left = t->Left + t->Width / 2 - countWidth / 2;
        shown.Width = countWidth;
    } else if (control == lblNumMail) {
        shown.Width = countWidth;
    }
    const double dpi = dotsPerInch();
    control->setGeometry(Layout::TwipsToPixels(shown.Left, dpi), Layout::TwipsToPixels(shown.Top, dpi),
                         Layout::TwipsToPixels(shown.Width, dpi), Layout::TwipsToPixels(shown.Height, dpi));
}

void frmMain::ApplyGeometry(const QList<QWidget*>& controls)
{
    for (QWidget* control : controls)
        ApplyGeometry(control);
}

double frmMain::dotsPerInch() const
{
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInch() : 0;
    // A screen that reports no usable resolution counts as the usual 96 dots per inch.
    return dpi > 0 ? dpi : 96.0;
}
