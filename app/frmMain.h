#pragma once

#include "app/MailingSettings.h"
#include "app/RunQueue.h"
#include "app/SendRun.h"
#include "app/ServerOptions.h"
#include "app/TwipsGeometry.h"
#include "desktop/GuiServices.h"
#include "platform/EngineServices.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class clsSendMail;
class QCloseEvent;
class QEvent;
class QEventLoop;
class QFrame;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class RunStatusFilter;
struct RunConnection;
struct RunRecord;

// The program's start-up window and only working window: the inputs of a mailing, the
// counts, the progress and status display, and the buttons. It owns the one mail engine,
// poSendMail, from its load to its unload; a run over several connections makes an engine per
// connection in a thread of its own, for the length of the run. Constructing the window loads
// and shows it. Calls into the engine that let events run, Send above all, are made through
// CallEngine only.
class frmMain : public QWidget {
    Q_OBJECT
public:
    // The engine is built on `services`; the window's message boxes, file dialogs and help
    // viewer come from `gui`.
    explicit frmMain(const EngineServices& services = EngineServices::real(),
                     const GuiServices& gui = GuiServices::real(), QWidget* parent = nullptr);
    ~frmMain() override;

    // The window's engine; null once the window has unloaded.
    clsSendMail* SendMailEngine() const { return poSendMail; }

    void LoadRememberedFields();
    void ClearTextBoxesOnForm();
    void cmdReset_Click();
    void cmdExit_Click();
    void cmdHelp_Click();
    // "Invia" starts a run; while the run goes the same button reads "Interrompi" and stops it.
    void cmdSend_Click();
    // "Interrompi": the run ends its current mail without leaving it half accepted (or its wait
    // at once), sends no other, writes its log record and journal and gives the form back.
    void cmdInterrupt_Click();
    // On start, once the window shows: the most recent unfinished run is offered for resuming,
    // or its journal, when it cannot be read, is offered to be set aside.
    void OfferUnfinishedRun();
    // How often and after how long a recipient that met a temporary failure is tried again, in
    // place of the retries chosen in "Opzioni..." (5 more tries, the first after 60 seconds,
    // each later wait twice the one before); tests shorten the waits with it.
    void setRetryPolicy(int retries, int delaySeconds) { m_retryPolicy = RunRetryPolicy{retries, delaySeconds}; }
    // "Prova": one mail as the run would build its first, to the test address of "Opzioni..."
    // alone, subject prefixed "[Prova] "; nothing counted or logged.
    void cmdTest_Click();
    // "Anteprima": the first mail as its reader will see it, in a dialog of its own.
    void cmdPreview_Click();
    void cmdBccList_Click();
    void cmdBrowse_Click();
    void cmdLog_Click();
    // Opens the "Opzioni..." dialog; its OK hands the values to the engine and to later runs.
    void cmdOptions_Click();
    // A request to stop from outside (SIGTERM, SIGINT, SIGHUP): what "Interrompi" and then
    // "Esci" do.
    void StopSignal_Received(int signalNumber);
    // The server options of this program's life; the password is held here only.
    const ServerOptions& serverOptions() const { return m_serverOptions; }

    // Reads the address file into the list and the three counts; a file that cannot be used
    // is reported and the previous list, path and counts stay. True when the list was loaded.
    bool LoadAddressList(const QString& path);
    // Reads the message file into txtMsg and the HTML flag; a file that cannot be used is
    // reported and the previous message stays. True when the message was loaded.
    bool LoadMessageFile(const QString& path);
    // Mails for the current list at the per-mail count of txtMax.
    int CountMails() const;
    // True when every input of a run is there; otherwise says what is missing and puts the
    // focus on it.
    bool ValidateFields();

    // The addresses that a run would send to, and whether the message goes as HTML.
    const QStringList& addressList() const { return m_addresses; }
    bool asHtml() const { return m_asHtml; }
    // The run in progress, or null.
    const SendRun* currentRun() const { return m_run.get(); }

    // "Stato invio" keeps at most this many lines: the oldest go, and the first line then says
    // so (DroppedLinesText). A thousand lines are hours of failures and refusals to scroll
    // back through, and cost the list little; every recipient's outcome is in the run's
    // journal anyway.
    static constexpr int kMaxStatusLines = 1000;
    static QString DroppedLinesText();

    // Layout routines working on the registered controls; a widget that has no twips geometry
    // counts as a control that cannot take part, and its steps are skipped.
    void CenterControlsHorizontal(float space, bool AlignTop, const QList<QWidget*>& cnts);
    void AlignControlsTop(bool StandardizeHeight, QWidget* base, const QList<QWidget*>& cnts);
    void CenterControlRelativeVertical(QWidget* ctl, QWidget* RelativeTo);
    void CenterControlRelativeVerticalPos(QWidget* ctl, QWidget* RelativeTo, qint16 num);
    void CenterControlRelativeVerticalTop(QWidget* ctl, QWidget* RelativeTo);
    void CenterControlRelativeVerticalAlto(QWidget* ctl, QWidget* RelativeTo);
    void SetHorizontalDistance(float distance, bool StandardizeWidth, bool AlignTop, const QList<QWidget*>& cnts);
    void CenterControlsRelativeHorizontal(QWidget* RelativeTo, float space, const QList<QWidget*>& cnts);

    // The geometry of a control in twips (relative to its parent), the source of its pixel
    // geometry; null for a widget that is not one of the window's controls.
    const Layout::Control* twipsOf(const QWidget* control) const { return m_geometry.twipsOf(control); }
    // The inner size of the window in twips, fixed at load.
    Layout::ClientArea clientArea() const { return m_geometry.clientArea(); }

    // Replaces the last step of exit, ending the program; tests use it to stay alive.
    void setEndProgram(std::function<void()> endProgram) { m_endProgram = std::move(endProgram); }

    QLabel* lblServer = nullptr;
    QLineEdit* txtServer = nullptr;
    QLabel* lblFromName = nullptr;
    QLineEdit* txtFromName = nullptr;
    QLabel* lblFrom = nullptr;
    QLineEdit* txtFrom = nullptr;
    QLabel* lblBccList = nullptr;
    QLabel* txtBccList = nullptr;
    QLabel* lblSubject = nullptr;
    QLineEdit* txtSubject = nullptr;
    QLabel* lblMsg = nullptr;
    QPlainTextEdit* txtMsg = nullptr;
    QLabel* lblAttach = nullptr;
    QLabel* txtAttach = nullptr;
    QLabel* lblStatus = nullptr;
    QListWidget* lstStatus = nullptr;
    QLabel* lblProgress = nullptr;
    QLabel* lblMail = nullptr;
    QPushButton* cmdSend = nullptr;
    QPushButton* cmdTest = nullptr;
    QPushButton* cmdPreview = nullptr;
    QPushButton* cmdReset = nullptr;
    QPushButton* cmdBccList = nullptr;
    QPushButton* cmdBrowse = nullptr;
    QFrame* fraOption = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* lblNum = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* txtMax = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* lblNumMail = nullptr;
    QPushButton* cmdLog = nullptr;
    QPushButton* cmdHelp = nullptr;
    QPushButton* cmdExit = nullptr;
    QPushButton* cmdOptions = nullptr;
    QLabel* Image1 = nullptr;

public slots:
    // Offers the run of this journal for resuming and, on "Sì", sends to its recipients still
    // waiting, with the run's own inputs. A journal that cannot be read is offered to be set
    // aside; nothing is ever sent from it.
    void ResumeRun(const QString& journalPath);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void poSendMail_Progress(int lPercentCompete);
    void poSendMail_SendFailed(const QString& Explanation);
    void poSendMail_SendSuccesful();
    void poSendMail_Status(const QString& Status);
    void AddStatusLines(const QStringList& lines);

    void txtMax_GotFocus();
    // True when the key is taken by the field's rules and goes no further.
    bool txtMax_KeyPress(QKeyEvent* event);
    void txtMax_KeyUp();
    void txtMax_LostFocus();
    void txtMax_Edited(const QString& text);
    void lstStatus_FocusChanged(bool focused);
    void WriteRunLog(bool reportFailure);
    // The end of a call into the engine: the program ends there when a stop signal asked for it.
    bool ExitIfRequested();

    void Form_Load();
    void Form_Unload();
    void ExitProgram();

    void CreateControls();
    void SetFocusOrder();
    void SizeAndCentre();
    void ArrangeControls();

    void CenterControlsVertical(float spacing, bool alignLeft, const QList<QWidget*>& cnts);
    void AlignControlsLeft(bool copyWidth, QWidget* base, const QList<QWidget*>& cnts);

    template <typename W>
    W* AddControl(QWidget* parent, float left, float top, float width, float height);
    // The run's inputs as the fields and options hold them now; false, after telling the user,
    // when a merge field of a personal mail names no column of the list.
    bool MakeRunInputs(SendRun::Inputs& inputs);
    bool PrepareRun(SendRun::Inputs& inputs, QStringList& batches);
    SendRun::EngineCall EngineCaller();
    // Runs m_run from its journal to its end, then tells how it went and gives the form back.
    void RunToEnd(const RunConnection& connection);
    // The run over several connections at once (the connections of "Opzioni..."), each engine
    // in a thread of its own made like the window's engine. What the threads tell the window
    // reaches its widgets through its own thread's events.
    void ExecuteParallel(int connections);
    // The run has nothing to send before `until`: events run meanwhile, "Interrompi" ends the
    // wait at once. False when the run must stop instead.
    bool WaitUntil(const QDateTime& until, const QString& why);
    // The box at a run's end, with "Salva rapporto...".
    void ShowRunSummary();
    void SaveRunReport();
    void OfferResume(const RunRecord& record, const QString& path);
    void StartResumedRun(const RunRecord& record, const QString& path);
    // A journal that cannot be read: said, and set aside on "Sì" so that it is offered no more.
    void OfferFreshStart(const QString& path, const QString& error);
    void GiveFormBack();
    // parallel: the limits are consulted by the connections' threads.
    void SetRunLimits(bool parallel);
    // The daily budget is spent: true when the user chooses to stop the run (to resume it
    // later), false to let it wait here until the budget has room.
    bool AskStopAtDailyLimit(const QString& why);
    // The run's recipients refused as unknown users, added to the exclusion list when the
    // options ask for it; one line in "Stato invio" says so.
    void ExcludeUnknownUsers();

    EngineServices m_services;
    GuiServices m_gui;
    clsSendMail* poSendMail = nullptr;
    TwipsGeometry m_geometry{this};
    std::function<void()> m_endProgram;
    QStringList m_addresses;
    // The loaded list's columns and each address's row of values, for personal mails.
    QString m_addressColumn;
    QStringList m_fieldNames;
    QList<QStringList> m_fields;
    // Entries of the loaded list that were left out as no address.
    qsizetype m_invalidAddresses = 0;
    bool m_asHtml = false;
    // The message text exactly as read, CR LF line ends included; txtMsg shows it.
    QString m_message;
    std::unique_ptr<SendRun> m_run;
    ServerOptions m_serverOptions;
    // The exclusion list and the text part, from "Opzioni...", remembered in the settings.
    MailingSettings m_mailing;
    // The address file loaded last, read again when the exclusion list changes.
    QString m_listPath;
    bool m_exiting = false;
    // "Interrompi" was pressed for the run in progress.
    bool m_interrupted = false;
    // A stop signal came during a call into the engine: the program ends once that call is over.
    bool m_exitWhenIdle = false;
    // The failure of the mail being sent in a run, whose Italian hint (if any) follows its line
    // in "Stato invio" once its Send returns.
    QString m_mailFailure;
    std::optional<RunRetryPolicy> m_retryPolicy;
    // The engine's lines of the run in progress that "Stato invio" has listed already.
    std::shared_ptr<RunStatusFilter> m_runStatus;
    // The wait of a run for a retry or a limit, while it lasts.
    QEventLoop* m_waitLoop = nullptr;
    // txtMax took the focus from a mouse press that has not ended yet.
    bool m_txtMaxClicked = false;
    // Calls into the engine in progress (a Send); while one runs the engine cannot be released.
    int m_engineCalls = 0;

    // Every call into the engine that lets events run goes through here, Send above all: the
    // engine's waits run the window's events, and an exit requested from inside such a call
    // must end the program without releasing the engine under it. Calls f with the engine;
    // does nothing once the engine is gone, and releases it afterwards when an exit came.
    template <typename F>
    void CallEngine(F&& f)
    {
        if (!poSendMail)
            return;
        {
            EngineCall call(*this);
            std::forward<F>(f)(*poSendMail);
        }
        if (m_exiting && m_engineCalls == 0)
            Form_Unload();
    }

    // Held by CallEngine for the length of the call; not to be used on its own.
    struct EngineCall {
        explicit EngineCall(frmMain& window) : m_window(window) { ++m_window.m_engineCalls; }
        ~EngineCall() { --m_window.m_engineCalls; }
        EngineCall(const EngineCall&) = delete;
        EngineCall& operator=(const EngineCall&) = delete;
        frmMain& m_window;
    };
};
