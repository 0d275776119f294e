#pragma once

#include "engine/AttachmentFacts.h"
#include "engine/MessageComposer.h"
#include "engine/MessageId.h"
#include "engine/MessageText.h"
#include "engine/PendingErrors.h"
#include "engine/ReplyFraming.h"
#include "platform/EngineServices.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>

// The mail engine: configured through properties, it sends one message per Send and reports
// through its four signals. Setters never fail towards the caller: a refused value leaves the
// property unchanged and records a pending error, which the next Send reports.
class clsSendMail : public QObject {
    Q_OBJECT
public:
    enum EncodeTypeCode { MimeEncoding = 0, UUEncoding = 1 };
    enum EmailAddressValidationCode { NoAddressValidation = 0, AddressSyntaxValidation = 1 };
    enum SMTPHostValidationCode {
        NoHostValidation = 0,
        HostSyntaxValidation = 1,
        HostPingValidation = 2,
        HostLookupValidation = 3
    };
    enum PriorityCode { HighPriority = 1, NormalPriority = 3, LowPriority = 5 };
    // How the SMTP connection is secured: not at all, by STARTTLS after the first EHLO, or by
    // TLS from the first byte.
    enum TLSModeCode { NoTLS = 0, StartTLS = 1, ImplicitTLS = 2 };

    explicit clsSendMail(QObject* parent = nullptr);
    explicit clsSendMail(const EngineServices& platform, QObject* parent = nullptr);
    ~clsSendMail() override;

    bool AsHTML() const;
    void setAsHTML(bool NewValue);
    // An HTML message also carries a plain-text reading of itself (multipart/alternative).
    // Off unless set, so a caller that does not ask gets the message as before.
    bool TextAlternative() const { return m_TextAlternative; }
    void setTextAlternative(bool NewValue) { m_TextAlternative = NewValue; }
    // The list headers of a mailing; each one empty (the default) leaves its header out.
    // UnsubscribeMailto: an address for "List-Unsubscribe: <mailto:ADDRESS?subject=unsubscribe>".
    // UnsubscribeUrl: an https link that unsubscribes the one recipient of the mail with one
    // click; it joins List-Unsubscribe and adds "List-Unsubscribe-Post: List-Unsubscribe=One-Click".
    // ListId: the value of List-Id, such as "Notizie <notizie.esempio.it>".
    QString UnsubscribeMailto() const { return m_UnsubscribeMailto; }
    void setUnsubscribeMailto(const QString& NewValue) { m_UnsubscribeMailto = NewValue.trimmed(); }
    QString UnsubscribeUrl() const { return m_UnsubscribeUrl; }
    void setUnsubscribeUrl(const QString& NewValue) { m_UnsubscribeUrl = NewValue.trimmed(); }
    QString ListId() const { return m_ListId; }
    void setListId(const QString& NewValue) { m_ListId = NewValue.trimmed(); }
    QString Attachment() const;
    void setAttachment(const QString& NewValue);
    QString BccRecipient() const;
    void setBccRecipient(const QString& NewValue);
    QString CcDisplayName() const;
    void setCcDisplayName(const QString& NewValue);
    QString CcRecipient() const;
    void setCcRecipient(const QString& NewValue);
    int ConnectRetry() const;
    void setConnectRetry(int NewValue);
    int ConnectTimeout() const;
    void setConnectTimeout(int NewValue);
    QString ContentBase() const;
    void setContentBase(const QString& NewValue);
    QString Delimiter() const;
    void setDelimiter(const QString& NewValue);
    int EmailAddressValidation() const;
    void setEmailAddressValidation(int NewValue);
    int EncodeType() const;
    void setEncodeType(int NewValue);
    QString from() const;
    void setFrom(const QString& NewValue);
    QString FromDisplayName() const;
    void setFromDisplayName(const QString& NewValue);
    int MaxRecipients() const;
    void setMaxRecipients(int NewValue);
    QString Message() const;
    void setMessage(const QString& NewValue);
    int MessageTimeout() const;
    void setMessageTimeout(int NewValue);
    QString Password() const;
    void setPassword(const QString& NewValue);
    bool PersistentSettings() const;
    void setPersistentSettings(bool NewValue);
    int Priority() const;
    void setPriority(int NewValue);
    bool Receipt() const;
    void setReceipt(bool NewValue);
    QString Recipient() const;
    void setRecipient(const QString& NewValue);
    QString RecipientDisplayName() const;
    void setRecipientDisplayName(const QString& NewValue);
    QString ReplyToAddress() const;
    void setReplyToAddress(const QString& NewValue);
    QString POP3Host() const;
    void setPOP3Host(const QString& NewValue);
    QString SMTPHost() const;
    void setSMTPHost(const QString& NewValue);
    int SMTPHostValidation() const;
    void setSMTPHostValidation(int NewValue);
    int SMTPPort() const;
    void setSMTPPort(int NewValue);
    int TLSMode() const;
    void setTLSMode(int NewValue);
    // A PEM file of certificates trusted in addition to the system's.
    QString TLSCAFile() const;
    void setTLSCAFile(const QString& NewValue);
    // DKIM signing: the signing domain (d=), the selector (s=) and the PEM file of the private
    // key. A message is signed when all three are set. Only the file's path is kept.
    QString DKIMDomain() const;
    void setDKIMDomain(const QString& NewValue);
    QString DKIMSelector() const;
    void setDKIMSelector(const QString& NewValue);
    QString DKIMKeyFile() const;
    void setDKIMKeyFile(const QString& NewValue);
    QString Subject() const;
    void setSubject(const QString& NewValue);
    bool UseAuthentication() const;
    void setUseAuthentication(bool NewValue);
    bool UsePopAuthentication() const;
    void setUsePopAuthentication(bool NewValue);
    QString Username() const;
    void setUsername(const QString& NewValue);

    bool Connect();
    void Disconnect();
    // From now on Send leaves the connection open for the next Send, which opens a new one when
    // the server has ended it; Disconnect closes it and ends this. Connect without connecting
    // now: the first Send opens the session and reports its failures as its own.
    void KeepConnection() { m_session.keepOpen = true; }
    // With KeepConnection and a server that offers PIPELINING (RFC 2920), a Send whose last
    // transaction has written its final "." returns without awaiting that reply: the mail stays
    // in flight (its recipients InFlight in lastRecipientOutcomes, neither SendSuccesful nor
    // SendFailed emitted) and the next Send writes its own envelope right behind it before it
    // reads the reply, one round trip per mail. TransactionSettled tells what became of it,
    // during the next Send, SettleInFlight or Disconnect. Disconnect ends this.
    void PipelineMails() { m_pipelineMails = true; }
    // A mail of an earlier Send awaits the reply to its final ".".
    bool HasMailInFlight() const { return m_deferred.pending; }
    // Awaits the reply to the final "." of the mail in flight, within MessageTimeout, and
    // settles it; the connection stays open. Does nothing when no mail is in flight.
    void SettleInFlight();
    QString GetIPAddress(const QString& sHostName = {});
    QString GetIPHost();
    bool IsValidEmailAddress(const QString& AddressString);
    // The mail exchanger of the domain (empty: this machine's own), or empty text; a failure
    // is told through Status.
    QString MXQuery(const QString& IPDomain = {});
    bool Ping(QString& Address, QString& RoundTripTime, QString& DataSize, bool& DataMatch);
    // Sends one message with the values set; reports through the four signals.
    void Send();
    // Asks the send under way to end as soon as the session can be left in order, with no
    // mail left half accepted: a reply awaited before the message data is let come (briefly)
    // and the session ends; during the message data the connection is closed without its final
    // "."; once the "." has gone, its reply is awaited as usual. The send then fails with
    // "Send interrupted" (not permanent), unless the whole mail had been taken by then. Only
    // sets a flag, so it may be called from any slot the engine's waits let run, or from
    // another thread. Does nothing while no send is under way; every Send starts without it.
    void Interrupt();

    // What became of one recipient of the last Send.
    struct RecipientOutcome {
        enum State { NotTried, Accepted, Refused, Failed, Uncertain, InFlight };
        // As given to the engine (Recipient, then Cc, then Bcc order).
        QString address;
        State state = NotTried;
        // The deciding reply's three-digit code; empty when there was none.
        QString code;
        // That reply on one line as ShownServerText shows it, or the engine's explanation.
        QString reply;
    };
    // One entry per recipient of the last Send, reset at the start of every Send. Accepted:
    // the server answered "250" to the final "." of the transaction that named it. Refused
    // (5xx) or Failed (4xx): by the reply to its RCPT TO, or to DATA or the final "." of its
    // transaction; refused here with no code when its address needs SMTPUTF8 the server lacks.
    // Uncertain: the connection ended, or the wait ran out, after the final "." and before its
    // reply (the server may have the mail). NotTried: the send ended before its mail was
    // decided, with the reply or explanation that ended it. InFlight: with PipelineMails, the
    // final "." has gone and its reply is left for later (see TransactionSettled).
    const QList<RecipientOutcome>& lastRecipientOutcomes() const { return m_outcomes; }
    QString GetContentType(const QString& strFile, const QString& strDefault = QStringLiteral("application/octet-stream"));
    void Shutdown();
    QString DecodeBase64String(const QString& str2Decode);

    // Read-only views of the engine's inner state, for tests and benchmarks.
    QStringList pendingErrors() const { return m_errors.messages(); }
    QString priorityText() const { return m_priorityText; }
    bool eightBit() const { return m_eightBit; }
    QString zoneOffset() const { return m_zoneOffset; }
    const std::array<QString, 8>& dayNames() const { return m_dayNames; }
    const std::array<QString, 13>& monthNames() const { return m_monthNames; }
    int attachmentCount() const { return m_attachments.count; }
    QStringList attachmentFileNames() const { return m_attachments.fileNames; }
    QVector<bool> embeddedFlags() const { return m_attachments.embedded; }
    qint64 totalFileSize() const { return m_attachments.totalFileSize; }
    qint64 totalNameLength() const { return m_attachments.totalNameLength; }
    int lastPercentage() const { return m_session.lastPercentage; }
    // Whether the last failure of Send or Connect will meet every later mail the same way (a
    // login refused, a certificate not trusted, a message too big): a run stops there rather
    // than repeating it mail after mail. Cleared when Send or Connect starts.
    bool failureIsPermanent() const { return m_failurePermanent; }
    // What the server's last EHLO reply offered (under STARTTLS, the reply after it).
    ServerOffers lastServerOffers() const { return m_session.offers; }
    // Greet with EHLO even when the mail needs nothing it offers, so that lastServerOffers()
    // tells what the server offers (the delivery check). Off by default; not stored.
    void setAskServerOffers(bool NewValue) { m_askServerOffers = NewValue; }

signals:
    void SendSuccesful();
    void SendFailed(const QString& Explanation);
    void Status(const QString& Status);
    void Progress(int lPercentCompete);
    // Emitted just before the final "." of a transaction is written, with the recipients the
    // server accepted at RCPT TO in it: from here on the server may take the mail whatever
    // happens to the connection. A slot directly connected runs before the "." goes; one that
    // calls Interrupt() keeps the "." back (the server drops the mail).
    void TransactionEnding(const QStringList& recipients);
    // The reply to the final "." of a mail left in flight (PipelineMails) has come, or the
    // connection ended or the wait ran out before it: the outcomes of that mail's Send, those
    // it had InFlight now Accepted, Refused, Failed or Uncertain. failure is empty when the
    // server took the mail, else the explanation SendFailed would have given; permanent when
    // every later mail meets that failure too (a message too big).
    void TransactionSettled(const QList<clsSendMail::RecipientOutcome>& outcomes, const QString& failure,
                            bool permanent);

private:
    // Object and settings
    void AddError(const QString& message);
    void RemoveError(const QString& message);
    QString LoadPersistentSetting(const QString& key, const QString& defaultValue) const;
    void SavePersistentSetting(const QString& key, const QString& value);
    void LoadSettings();
    void ComputeZoneOffset();
    bool HostCheck(QString name, const QString& key, const QString& message, QString& property);

    // Recipient lists
    QStringList SplitAtDelimiter(const QString& text) const;
    qsizetype CountItems(const QString& text) const;
    void SetAddressList(QStringList& list, const QString& NewValue, const QString& message);
    void SetDisplayNames(QStringList& list, const QString& NewValue);
    void SplitList(QStringList& list) const;
    void ValidateAddressList(const QString& listText, const QString& message);
    QString JoinList(const QStringList& list) const;

    // Host test
    bool HostTest(QString& name);

    // The dialogue is written step by step: the step that sends a command waits for the
    // complete reply and judges its code itself. The control's handlers frame the replies and
    // give only the answers that must come from inside them.

    // Socket event handlers (SessionHandlers.cpp)
    void sckMail_DataArrival(qint64 bytesTotal);
    void sckMail_Connect();
    void sckMail_Close();
    void sckMail_Error(int number, const QString& Description);
    void sckMail_SendProgress(qint64 bytesSent, qint64 bytesRemaining);
    void sckMail_Encrypted();
    // A complete reply: answered inside the handler (a login challenge, the POP3 check), handed
    // to the step that waits for it, or, when no step waits, let go or made the session's end.
    void HandOverReply(const QString& reply);
    void RefuseLongReply();
    void AnswerLoginChallenge(const QString& reply);
    void AdvancePop3Check();

    // Commands and their replies (SessionCommands.cpp)
    // Sends the text and CR LF. A text holding a CR or LF of its own is not sent: the session
    // fails instead, and the result is false.
    bool SendLine(const QString& text);
    // From now on, complete replies go to the step that is about to send its command.
    void ExpectReply();
    // ExpectReply, then SendLine.
    bool SendCommand(const QString& text);
    // Waits for the reply to the command sent: true when its code is one of accepted. A reply
    // with another code of the dialogue (a status reply, or one meant for another step) is
    // passed over; any other ends the session with its text. A wait that runs out ends the
    // session only with failOnTimeout. reply, when given, receives the accepted reply.
    bool AwaitReply(ReplyCodes accepted, int timeout, bool failOnTimeout, QString* reply = nullptr);
    // SendCommand, then AwaitReply.
    bool Command(const QString& text, ReplyCodes accepted, int timeout, bool failOnTimeout, QString* reply = nullptr);
    // The step has its reply: what else came with it is judged as if no step waited.
    void EndExchange();
    // A reply no step waits for: one of a code of the dialogue is let go, any other ends the
    // session with its text.
    void LetGoOrFail(const QString& reply);
    // Ends the session with the reply's text (the password hidden); always false.
    bool FailWithReply(const QString& reply);

    // Waits (SessionWaits.cpp)
    // A reply the wait passes over, and waits on within the same time-out.
    using ReplyFilter = std::function<bool(const QString&)>;
    // Waits for the next complete reply handed to the waiting step and gives it in reply.
    bool WaitForResponse(QString& reply, int timeout, bool failOnTimeout, const ReplyFilter& passOver = {});
    bool WaitForCondition(const std::function<bool()>& done, int timeout, bool failOnTimeout);
    void TimeoutFailure();

    // Closing and failing (SessionClosing.cpp)
    void AbortWithErrors();
    // Gives the recipients of the send not yet decided their outcome, by the stage the send
    // has reached and the reply that ended it (m_session.decidingReply) or the explanation.
    void SettleOutcomes(const QString& explanation);
    // Ends the send for an interrupt: with QUIT when the session is between commands, else by
    // closing the connection (no final "." ever follows then).
    void EndForInterrupt(bool sayGoodbye);
    // Closes the connection at once, without "QUIT".
    void AbandonConnection();
    // Whether an interrupt ends the wait in progress now (it has then ended the send). since
    // is the wait's elapsed time when it first saw the interrupt, -1 before.
    bool InterruptEndsWait(double elapsed, double& since);
    // A transaction command may be sent: false, the send ended, when an interrupt came.
    bool GoOnWithCommand();
    void CloseSession();

    // Session opening (SessionOpening.cpp), one step each
    bool OpenSession();
    // "Connect error: " and the reason, as Status; always false.
    bool ConnectError(const QString& reason);
    // Refuses settings that cannot be sent or secured as asked, before anything goes out.
    bool CheckSessionSettings(const QString& domain);
    // Logs in to the POP3 server and out again. False when the session must not go on.
    bool Pop3Check();
    bool ConnectionLoop(bool clearEachAttempt);
    // Connects to the SMTP server, or else to the first of the exchangers that can be reached,
    // and waits for its greeting.
    bool ConnectAndGreet(const QStringList& exchangers, const QString& mailDomain);
    // One connection attempt per exchanger, in their order; false, reported, when none answers.
    bool ReachExchanger(const QStringList& exchangers, const QString& mailDomain);
    // The greeting within ConnectTimeout; a silence of a few seconds has the server asked
    // whether it speaks TLS from the first byte.
    bool AwaitGreeting();
    // The mail exchangers of this machine's domain by preference, or the domain itself when it
    // has none; empty when the look-up failed. mailDomain receives the domain.
    QStringList MailExchangers(QString& mailDomain);
    // Sends HELO or EHLO with the sender's domain and waits for its acceptance; reply
    // receives the accepted reply, which tells what the server offers.
    bool Greet(const QString& command, const QString& domain, QString& reply);
    // STARTTLS, its go-ahead, the handshake and EHLO again; reply receives the EHLO reply
    // under TLS.
    bool StartTls(const QString& ehloReply, const QString& domain, QString& reply);
    // The TLS handshake on the open connection, within ConnectTimeout.
    bool NegotiateTls();
    // AUTH PLAIN or AUTH LOGIN, as the last EHLO reply offers them; a session that asks for a
    // login the server cannot give fails here.
    bool Login();
    // The name the server's certificate must carry: the host as the user typed it, also when
    // the host test stored a dotted address in its place.
    QString TlsPeerName() const;

    // Send transaction (SendTransaction.cpp), one step each
    void SendSteps();
    // Every transaction of the send, as many as the server's "452 too many recipients" needs.
    // False when the send has ended (or, with m_session.reopen, must begin again).
    bool SendTransactions(const ComposedMessage& message, qint64 size);
    // A connection kept from the last Send turned out closed before this one got any reply:
    // a new session is opened for it.
    bool ReopenSession();
    // The checks of the values set; false when the send ended without anything sent.
    bool CheckSendValues();
    // MAIL FROM, its parameters declaring the message's size in bytes on the wire.
    bool NameSender(qint64 size);
    // The MAIL FROM command; false when the send has ended (an interrupt, or a sender that
    // needs SMTPUTF8 the server lacks).
    bool SenderCommand(qint64 size, QString& command);
    // A refusal of MAIL FROM that every later mail meets too.
    static bool RefusesEverySender(const QString& reply);
    // The recipient is refused without a command: its address needs SMTPUTF8 the server lacks.
    bool RefusedHere(qsizetype recipient) const;
    // MAIL FROM, RCPT TO and DATA as one group to a server that offers PIPELINING, then their
    // replies in order; true with the go-ahead for the data, or with no recipient taken in a
    // further transaction.
    bool PipelineEnvelope(qint64 size, const QList<qsizetype>& recipients, bool firstTransaction,
                          QList<qsizetype>& putOff);
    // The reply to DATA: "354" or the send ends. Pipelined, DATA has gone with the envelope.
    bool AwaitDataGoAhead(bool pipelined);
    // The reply to a pipelined DATA when no recipient was taken.
    bool TakeRefusedData();
    // RCPT TO for each recipient (positions in m_outcomes); those taken go to
    // m_session.named, putOff receives those the server wants in a further transaction.
    bool NameRecipients(const QList<qsizetype>& recipients, bool firstTransaction, QList<qsizetype>& putOff,
                        bool pipelined);
    // Records a refusal of a recipient by the server (code from the reply) or by the engine.
    void RecordRefusal(qsizetype recipient, const QString& reply, const QString& shown);
    bool StartData();
    // The reply to the message's final "."; the recipients named in the transaction take it.
    bool AwaitFinalReply();

    // A mail left in flight (PipelineMails, SendTransaction.cpp)
    // Whether the transaction whose "." has just gone leaves its reply to the next send.
    bool MayDeferFinalReply() const;
    // Keeps the send's outcomes, its named recipients InFlight, until the reply comes.
    void DeferFinalReply();
    // The reply to the deferred ".", first of those to the group just written; false when the
    // send has ended (or must begin again on a new connection).
    bool TakeDeferredReply();
    // Settles the mail in flight: by its reply when it has come (awaited first, while the
    // connection lasts, unless awaited in vain already); otherwise uncertain, with the
    // explanation or, when empty, that the connection ended.
    void SettleDeferred(const QString& explanation = {}, bool mayAwait = true);
    // Settles it by the reply to its final ".", or as uncertain when reply is empty.
    void JudgeDeferredReply(const QString& reply, const QString& explanation);
    // Whether the session must open with EHLO: the send needs an extension (SendTransaction.cpp).
    bool NeedsExtendedGreeting() const;
    // Whether the sender or a recipient has no ASCII form for the envelope (a non-ASCII local part).
    bool EnvelopeNeedsUtf8() const;
    // SendCommand; under SMTPUTF8 the line goes out as UTF-8 bytes.
    bool SendEnvelopeCommand(const QString& text);
    // A refusal that will meet every later mail the same way.
    using PermanentRefusal = bool (*)(const QString& reply);
    // Waits within MessageTimeout for the reply to a command of the transaction: true when its
    // code is one of accepted. Passed over: only status and help replies with
    // onlyStatusPassedOver, otherwise every code of the dialogue. Any other reply ends the send
    // with its text, marked permanent when permanent says so.
    bool AwaitTransactionReply(ReplyCodes accepted, bool onlyStatusPassedOver, PermanentRefusal permanent,
                               QString* reply = nullptr);

    // The message, called by Send only (MessageSending.cpp; the message itself is made by
    // ComposeMessage in MessageComposer.cpp).
    // Rewrites "src"-like references to attached files into "cid:" references. Returns false
    // when the send must end (a pending error has been recorded); otherwise sets embedded to the
    // embedding flag of this send.
    bool EmbedHtmlObjects(bool& embedded);
    // The byte count against which progress is measured, capped to 32 bits.
    qint32 EstimateMessageSize(bool embedded);
    // Composes the message; false when it could not be, the failure reported.
    bool ComposeForSend(bool embedded, ComposedMessage& message);
    // Streams the composed message after "354": header block, parts and the terminating ".".
    // Returns false when the send has ended early; the failure has then already been reported
    // through AbortWithErrors.
    bool SendMessageData(const ComposedMessage& message);
    // The composer's input: the engine's values, and the Message-ID, date and boundary for the
    // local time given.
    MessageInput ComposerInput(bool embedded);
    QString MakeMessageId(const QDateTime& local);
    // Sends one attachment as base64 (mode 0) or UUencode (mode 1). False when the send has
    // ended; the failure has then been reported.
    bool SendEncodedFile(const QString& path, int mode);
    // Waits while the control reports more than limit bytes queued, failing after
    // MessageTimeout seconds without movement. False when the send has ended.
    bool PaceQueue(qint32 limit);
    // Reports a failure of the message data and ends the send; always false.
    bool FailMessageData(const QString& description);
    // Encodes the stored message into the bytes that go out, with their charset label.
    void EncodeStoredMessage();
    // The plain-text reading of the HTML message, prepared and encoded for the wire; kept for
    // the text it was made from, as a run gives the same text for every mail.
    const EncodedMessageText& PlainTextReading();

    // DKIM (DkimSending.cpp)
    bool DkimConfigured() const;
    // Reads the key file when signing is configured, before anything is sent. A key that
    // cannot be used ends the send as a permanent failure; false then.
    bool PrepareDkimKey();
    // Puts the DKIM-Signature field first in the message's header block; the body is hashed
    // first, its files read once here and once more when they are sent. False when the send
    // has ended.
    bool SignMessage(ComposedMessage& message);

    // The host part of Message-IDs is looked up once per local address for the engine's life.
    MessageIdMaker m_messageIds;
    QByteArray m_messageBytes;
    QString m_messageCharset = QStringLiteral("iso-8859-1");
    // The last text given to Message and what it was prepared into: a run gives the same text
    // for every mail, and preparing it again would give the same result.
    struct PreparedMessage {
        bool known = false;
        QString given;
        QString prepared;
        QByteArray bytes;
        QString charset;
        bool eightBit = false;
    } m_preparedMessage;

    struct PlainReading {
        bool known = false;
        QString given;
        EncodedMessageText text;
    } m_plainReading;

    // What became of each recipient of the send under way, or of the last one.
    QList<RecipientOutcome> m_outcomes;
    // A Send is under way; an interrupt was asked for during it. Atomic: Interrupt may come
    // from another thread than the one sending (a run of several connections).
    std::atomic<bool> m_sending = false;
    std::atomic<bool> m_interruptRequested = false;

    // See PipelineMails: the mail whose "." reply a later Send reads. The outcomes of its Send,
    // and the positions among them of the recipients named in its last transaction.
    bool m_pipelineMails = false;
    struct DeferredTransaction {
        bool pending = false;
        // Its reply is being awaited by the step that wrote the next group: a failure of that
        // wait leaves it uncertain rather than awaited again.
        bool awaiting = false;
        // Left by the send under way (not by an earlier one).
        bool ofThisSend = false;
        QList<RecipientOutcome> outcomes;
        QList<qsizetype> named;
    };
    DeferredTransaction m_deferred;

    // Tests reach the session's inner state through this accessor only.
    friend class SessionProbe;
    // The POP3 check's port; tests point it at a scripted peer.
    int m_pop3Port = 110;
    bool m_askServerOffers = false;

    EngineServices m_platform;
    std::unique_ptr<TcpControl> sckMail;
    PendingErrors m_errors;

    bool m_AsHTML = false;
    bool m_TextAlternative = false;
    QString m_UnsubscribeMailto;
    QString m_UnsubscribeUrl;
    QString m_ListId;
    int m_ConnectRetry = 4;
    int m_ConnectTimeout = 40;
    QString m_ContentBase;
    QString m_Delimiter = QStringLiteral(";");
    int m_EmailAddressValidation = AddressSyntaxValidation;
    int m_EncodeType = MimeEncoding;
    QString m_from;
    QString m_FromDisplayName;
    int m_MaxRecipients = 100;
    QString m_Message;
    int m_MessageTimeout = 60;
    QString m_Password;
    int m_PersistentSettings = 0;
    // What this engine last wrote to the store, by key, since persistence was last switched: a
    // run sets the same server and sender for every mail, and the same value again is not
    // written, so that the store's file is not looked at for every mail.
    QHash<QString, QString> m_savedSettings;
    int m_Priority = NormalPriority;
    bool m_Receipt = false;
    QString m_ReplyToAddress;
    QString m_POP3Host;
    QString m_SMTPHost;
    int m_SMTPHostValidation = HostLookupValidation;
    int m_SMTPPort = 25;
    int m_TLSMode = NoTLS;
    QString m_TLSCAFile;
    QString m_DKIMDomain;
    QString m_DKIMSelector;
    QString m_DKIMKeyFile;
    // The key read for the file's path and modification time it was read at: a run signs
    // every mail with it without reading the file again.
    struct LoadedDkimKey;
    std::shared_ptr<LoadedDkimKey> m_dkimKey;
    // The pending error of the last CA file refused, which names that file.
    QString m_caFileRefusal;
    // The SMTP host as last typed, and what the host test stored for it.
    QString m_smtpHostTyped;
    QString m_smtpHostStored;
    QString m_Subject;
    bool m_UseAuthentication = false;
    bool m_UsePopAuthentication = false;
    QString m_Username;

    QString m_priorityText;
    bool m_eightBit = false;
    QString m_zoneOffset;
    std::array<QString, 8> m_dayNames;
    std::array<QString, 13> m_monthNames;

    QStringList m_Recipient;
    QStringList m_RecipientDisplayName;
    QStringList m_CcRecipient;
    QStringList m_CcDisplayName;
    QStringList m_BccRecipient;
    QStringList m_Attachment;
    AttachmentFacts m_attachments;

    struct SessionState {
        // The control reported the connection up (its Connect event); cleared by its Close
        // event and before each SMTP connection attempt.
        bool connected = false;
        // The send has ended: every wait ends at its next pass, and the data streaming stops.
        // Set by AbortWithErrors, a POP3 error and a login not accepted; cleared when a send,
        // the POP3 check or the SMTP connection starts.
        bool abort = false;
        // The public Connect asked for the session to stay open after each Send.
        bool keepOpen = false;
        // The POP3 check, answered inside the handler: the commands sent so far (0 to 3), and
        // whether the server has answered the last of them.
        int pop3Step = 0;
        bool pop3Done = false;
        // Progress of the message data, from the control's SendProgress reports.
        qint32 bytesSent = 0;
        qint32 bytesRemaining = 0;
        // A report came since the streaming code last cleared it.
        bool progressSeen = false;
        qint32 sizeEstimate = 0;
        qint32 lastPercentage = 0;
        // The least percentage a report raises: set when a send raises its estimate for
        // further transactions, so the percentage shown never goes back; 0 otherwise.
        qint32 progressFloor = 0;
        // "AUTH LOGIN" has been sent and neither accepted nor given up: only then is a "334"
        // a challenge to answer. Any other "334" is not the server's question to us.
        bool loginOutstanding = false;
        // "334" challenges answered since "AUTH LOGIN" was sent.
        int challengeCount = 0;
        // Received text not yet judged: the start of a reply whose last line has not come.
        QString replyBuffer;
        // How far replyBuffer has been framed (see CompleteReplyLength).
        qsizetype replyLineStart = 0;
        qsizetype replySearched = 0;
        void clearReplies()
        {
            replyBuffer.clear();
            replyLineStart = replySearched = 0;
        }
        // A step has sent its command (or opened the connection) and waits for the reply:
        // complete replies go to replies, in order, for that step to take. While it is clear,
        // replies is empty and a reply is judged as it comes.
        bool replyOwed = false;
        std::deque<QString> replies;
        // The reply owed is the answer to STARTTLS: the last one read in plain text. Whatever
        // follows it before the handshake is dropped, never read as the server's.
        bool plainTextEnds = false;
        void forgetReplies()
        {
            replyOwed = false;
            replies.clear();
            plainTextEnds = false;
        }
        // Set while CloseSession runs: a reply then only ends its wait for the answer to
        // "QUIT" (it sets quitAnswered, never goes to a step a failed sender may still be
        // waiting in), and a socket error is not reported.
        bool closing = false;
        bool quitAnswered = false;
        // The mail in flight is being settled outside a send step: a wait then only looks for
        // its reply or the connection's end, whatever else the session has met.
        bool settling = false;
        // The next reply to come answers the final "." of the mail in flight: it does not tell
        // that the connection is alive for the send under way (see mayReopen).
        bool deferredReplyOwed = false;
        // What the server's last EHLO reply offered (nothing after HELO); the transaction's
        // parameters (SIZE=, BODY=) follow it.
        ServerOffers offers;
        // This send's envelope goes as UTF-8 with SMTPUTF8: an address needs it and the
        // server offers it.
        bool utf8Envelope = false;
        // The control reported the handshake done (its Encrypted event).
        bool encrypted = false;
        // The extra trusted certificates (PEM) for this session's handshake.
        QByteArray tlsCertificates;
        // The peer ended the connection outside CloseSession; the next wait that is not yet
        // satisfied ends the send. Cleared when a new connection is made.
        bool peerClosed = false;
        // That close has been reported as the send's failure; nothing more is to be said.
        bool closeReported = false;
        // How far the transaction under way has come: the envelope, DATA sent, the message data
        // going out, or its final "." written and its reply awaited.
        enum class Stage { Outside, Envelope, DataCommand, Data, AfterDot };
        Stage stage = Stage::Outside;
        // The recipients (positions in the outcomes) the server accepted at RCPT TO in the
        // transaction under way.
        QList<qsizetype> named;
        // The server's reply that ended the send, for the outcomes of its recipients.
        QString decidingReply;
        // The send runs on a connection kept from the last one and has had no reply yet: a
        // close now means the server ended the connection while idle, and a new one is opened
        // (reopen) instead of failing the send.
        bool mayReopen = false;
        bool reopen = false;
        // Mail exchangers are being tried in turn: a failure to connect is kept in
        // connectFailure for the step, not reported.
        bool tryingExchanger = false;
        QString connectFailure;
    };
    SessionState m_session;
    // See failureIsPermanent(); set by MarkPermanentFailure before the failure is reported.
    bool m_failurePermanent = false;
    void MarkPermanentFailure() { m_failurePermanent = true; }
};
