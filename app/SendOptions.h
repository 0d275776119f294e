#pragma once

#include "app/MailingSettings.h"
#include "app/SendRun.h"

#include <QStringList>
#include <QTranslator>

#include <optional>

// vandoro-send's options and their checks: the command line and the environment become either
// the run's inputs or a refusal with its text, before anything is sent.

// 0 every recipient accepted; 1 some recipient not accepted or the run stopped; 2 input refused,
// nothing sent; 3 the daily limit stopped the run (to be resumed later).
enum SendExitCode { AllSent = 0, SomeFailed = 1, Refused = 2, DailyLimitReached = 3 };

// What the command line asks for, read and checked.
struct SendCommandLine {
    enum Outcome { Run, Help, Refusal };
    Outcome outcome = Refusal;

    // Help: the usage text for standard output.
    QString helpText;
    // Refusal: the text for standard error, one line per line, and the exit code.
    QString refusal;
    int exitCode = Refused;
    // Lines for standard error whatever the outcome: the entries of the list left out as no
    // address.
    QStringList notices;

    // Run: the inputs of every mail. The user name is set only with --user (useAuthentication);
    // otherwise the caller keeps the remembered one.
    SendRun::Inputs inputs;
    QStringList addresses;
    int perMail = kMaxPerMail;
    // --test-to: one test mail to this address instead of the run.
    std::optional<QString> testTo;
    // The engine's settings the command line gives; nothing keeps the remembered value.
    std::optional<int> port;
    std::optional<int> connectTimeout;
    std::optional<int> messageTimeout;
    std::optional<int> tlsMode;
    std::optional<QString> caFile;
    // DKIM signing: given together or not at all.
    std::optional<QString> dkimDomain;
    std::optional<QString> dkimSelector;
    std::optional<QString> dkimKeyFile;
    // --check: run "Verifica invio" with the server, sender, security and DKIM settings instead
    // of a send; inputs then holds only those.
    bool check = false;
    // --resume: go on with the most recent unfinished run; --resend-failed: a new run with the
    // recipients the most recent run gave up on. Both take the inputs from that run's journal,
    // so inputs, addresses and the connection options are then not given (only the password).
    bool resume = false;
    bool resendFailed = false;
    // --report FILE: the CSV of every recipient's outcome, written when the run ends.
    std::optional<QString> reportFile;
    // --retries N and --retry-delay SECONDS: tries after the first of a recipient that met a
    // temporary failure, the first wait, doubling; else the ones chosen in "Opzioni...".
    int retries = 5;
    int retryDelay = 60;
    // --connections N: sessions to the server sending parts of the run at the same time (the
    // remembered number of "Opzioni..." when not given).
    int connections = 1;
    // The sending limits of the run: the provider (--provider, else the remembered one) and its
    // preset with the limits given (--rate, --hourly-limit, --daily-limit, else the remembered
    // ones) in its place.
    QString provider = QStringLiteral("custom");
    LimitSettings limits;
    // --exclude-refused: recipients the server refuses as unknown users are added to
    // exclusionFile, the exclusion list the run applied (--exclude, else the remembered one).
    bool excludeRefused = false;
    QString exclusionFile;
};

// Reads the arguments (the program's name first) and the password from the environment
// (VANDORO_PASSWORD, when set), with the checks in the order the user meets them: the
// password given as an option, the parser's own errors, --help, stray arguments, the required
// options in the window's order, the numbers, security, login, then the files. `remembered` holds
// what "Opzioni..." chose for every run: the exclusion list when --exclude is not given.
SendCommandLine ReadSendCommandLine(const QStringList& arguments, const std::optional<QString>& environmentPassword,
                                    const MailingSettings& remembered = {});

// The parser's own words (usage line, section titles, its errors) in Italian.
class ItalianParserTexts : public QTranslator {
public:
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int n) const override;
};
