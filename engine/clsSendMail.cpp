/*
 * Sets up the mail engine, ties it to its TCP control and holds its configuration between sends.
 * The constructor wires the control's signals to the session handlers, then fills the properties
 * from the settings store if persistence was left on. After that, values arrive through setters,
 * which may normalise, test or refuse a value before keeping it and, for the properties that
 * persist, writing it to the store. Setters return nothing, so several leave a refusal in the
 * pending error list and take it out again once a good value comes. The SMTP host is kept both as
 * typed and as stored, because the TLS certificate check needs the typed name.
 */
#include "engine/clsSendMail.h"

#include "engine/Blanks.h"
#include "engine/Codecs.h"
#include "engine/MessageText.h"
#include "engine/PendingMessages.h"
#include "engine/StoredValues.h"
#include "engine/ZoneOffset.h"
#include "platform/Ansi.h"
#include "platform/TlsCertificates.h"

#include <QFileInfo>
#include <limits>

namespace {

// Together with the key, these two names locate each stored value. Changing either one makes the
// engine miss the settings already saved.
const QString kApplication = QStringLiteral("Mercurel");
const QString kSection = QStringLiteral("Settings");

}

clsSendMail::clsSendMail(QObject* parent) : clsSendMail(EngineServices::real(), parent) {}

clsSendMail::clsSendMail(const EngineServices& platform, QObject* parent)
    : QObject(parent), m_platform(platform)
{
    // A platform put together without a TCP control still gets a working one.
    if (m_platform.makeTcpControl)
        sckMail = m_platform.makeTcpControl();
    // Tested a second time because the platform's factory may also have returned null. The
    // connections below need a live control.
    if (!sckMail)
        sckMail = EngineServices::real().makeTcpControl();
    // All six handlers are connected before any session can be opened, so no event of the control
    // is missed.
    connect(sckMail.get(), &TcpControl::DataArrival, this, &clsSendMail::sckMail_DataArrival);
    connect(sckMail.get(), &TcpControl::ConnectEvent, this, &clsSendMail::sckMail_Connect);
    connect(sckMail.get(), &TcpControl::CloseEvent, this, &clsSendMail::sckMail_Close);
    connect(sckMail.get(), &TcpControl::ErrorEvent, this, &clsSendMail::sckMail_Error);
    connect(sckMail.get(), &TcpControl::SendProgress, this, &clsSendMail::sckMail_SendProgress);
    connect(sckMail.get(), &TcpControl::EncryptedEvent, this, &clsSendMail::sckMail_Encrypted);

    // This switch is read on its own and first, since it decides whether the other stored values
    // are used at all. On is held as -1 and off as 0.
    m_PersistentSettings =
        StoredValues::readFlag(LoadPersistentSetting(QStringLiteral("PersistentSettings"), QStringLiteral("0")), false)
            ? -1
            : 0;
    if (m_PersistentSettings != 0)
        LoadSettings();
    // LoadSettings bypasses setMaxRecipients, so a stored 0 or negative count arrives here
    // untouched and is replaced by 100.
    if (m_MaxRecipients < 1)
        m_MaxRecipients = 100;

    ComputeZoneOffset();

    m_Delimiter = QStringLiteral(";");
    m_Priority = NormalPriority;
    // The leading comma makes entry 0 an empty text, so the names count from 1: Sun is 1 and Sat
    // 7, Jan is 1 and Dec 12. The lists therefore have 8 and 13 entries, exactly the sizes of the
    // two arrays; a shorter list would be read past its end.
    const QStringList days = QStringLiteral(",Sun,Mon,Tue,Wed,Thu,Fri,Sat").split(u',');
    const QStringList months = QStringLiteral(",Jan,Feb,Mar,Apr,May,Jun,Jul,Aug,Sep,Oct,Nov,Dec").split(u',');
    for (std::size_t i = 0; i < m_dayNames.size(); ++i)
        m_dayNames[i] = days.at(static_cast<qsizetype>(i));
    for (std::size_t i = 0; i < m_monthNames.size(); ++i)
        m_monthNames[i] = months.at(static_cast<qsizetype>(i));
}

clsSendMail::~clsSendMail()
{
    // The session is closed while the handlers are still connected, as closing waits for the
    // server's answer to "QUIT", which arrives through them.
    if (sckMail && sckMail->State() != TcpControl::Closed)
        CloseSession();
    // From here on the control can no longer call into an object that is being torn down.
    if (sckMail)
        sckMail->disconnect(this);
    // Destroyed here by hand, while the other members still exist, rather than during their own
    // destruction.
    sckMail.reset();
}

// Stored values go straight into the properties: no setter runs, so nothing is trimmed,
// tested, recorded or written back. A value that cannot be read gives the property's default.
void clsSendMail::LoadSettings()
{
    auto text = [this](const char* key) { return LoadPersistentSetting(QString::fromLatin1(key), QString()); };
    // The default is used twice: as text when the key is absent, and as a number when the stored
    // text cannot be read.
    auto number = [this](const char* key, int defaultValue) {
        return StoredValues::readNumber(
            LoadPersistentSetting(QString::fromLatin1(key), QString::number(defaultValue)), defaultValue);
    };
    auto flag = [this](const char* key) {
        return StoredValues::readFlag(LoadPersistentSetting(QString::fromLatin1(key), QStringLiteral("0")), false);
    };
    // The keys must match those the setters write, and some differ from the property's name:
    // SMTPHost is kept under "RemoteHost", SMTPPort under "RemotePort" and EmailAddressValidation
    // under "EmailValidation".
    m_from = text("From");
    m_FromDisplayName = text("FromDisplayName");
    m_POP3Host = text("Pop3Host");
    m_SMTPHost = text("RemoteHost");
    m_SMTPPort = number("RemotePort", 25);
    // A stored mode that cannot be read is kept as an invalid one, which refuses to connect,
    // rather than taken for NoTLS: a damaged file must not send a password in the clear.
    m_TLSMode = StoredValues::readNumber(LoadPersistentSetting(QStringLiteral("TLSMode"), QStringLiteral(" 0")), -1);
    m_TLSCAFile = text("TLSCAFile");
    m_DKIMDomain = text("DKIMDomain");
    m_DKIMSelector = text("DKIMSelector");
    m_DKIMKeyFile = text("DKIMKeyFile");
    m_SMTPHostValidation = number("SMTPHostValidation", HostLookupValidation);
    m_EmailAddressValidation = number("EmailValidation", AddressSyntaxValidation);
    m_ConnectTimeout = number("ConnectTimeout", 40);
    m_MessageTimeout = number("MessageTimeout", 60);
    m_ConnectRetry = number("ConnectRetry", 4);
    m_EncodeType = number("EncodeType", MimeEncoding);
    m_Username = text("Username");
    m_UseAuthentication = flag("UseAuthentication");
    m_UsePopAuthentication = flag("UsePopAuthentication");
    m_MaxRecipients = number("MaxRecipients", 100);
}

void clsSendMail::ComputeZoneOffset()
{
    // Without a clock the bias counts as 0, which is UTC. A zone one hour ahead of UTC has a bias
    // of -60 and so reads "+0100".
    m_zoneOffset = ZoneOffsetText(m_platform.clock ? m_platform.clock->zoneBiasMinutes() : 0);
}

void clsSendMail::AddError(const QString& message) { m_errors.add(message); }
void clsSendMail::RemoveError(const QString& message) { m_errors.remove(message); }

QString clsSendMail::LoadPersistentSetting(const QString& key, const QString& defaultValue) const
{
    if (!m_platform.settings)
        return defaultValue;
    return m_platform.settings->read(kApplication, kSection, key, defaultValue);
}

void clsSendMail::SavePersistentSetting(const QString& key, const QString& value)
{
    // Setters call this unconditionally; whether anything is written is decided here.
    if (m_PersistentSettings == 0 || !m_platform.settings)
        return;
    // Only values written by this engine are remembered, not those loaded at the start, so the
    // first set of a key is written even when the store already holds the same value.
    const auto saved = m_savedSettings.constFind(key);
    if (saved != m_savedSettings.constEnd() && *saved == value)
        return;
    m_platform.settings->write(kApplication, kSection, key, value);
    m_savedSettings.insert(key, value);
}

bool clsSendMail::AsHTML() const { return m_AsHTML; }
void clsSendMail::setAsHTML(bool NewValue) { m_AsHTML = NewValue; }

int clsSendMail::ConnectRetry() const { return m_ConnectRetry; }
void clsSendMail::setConnectRetry(int NewValue)
{
    // Outside 1 to 20 the old value stays, and no pending error is recorded.
    if (NewValue < 1 || NewValue > 20)
        return;
    m_ConnectRetry = NewValue;
    SavePersistentSetting(QStringLiteral("ConnectRetry"), StoredValues::signedNumber(NewValue));
}

int clsSendMail::ConnectTimeout() const { return m_ConnectTimeout; }
void clsSendMail::setConnectTimeout(int NewValue)
{
    // Accepts 1 to 120; anything else is ignored without a pending error.
    if (NewValue < 1 || NewValue > 120)
        return;
    m_ConnectTimeout = NewValue;
    SavePersistentSetting(QStringLiteral("ConnectTimeout"), StoredValues::signedNumber(NewValue));
}

QString clsSendMail::ContentBase() const { return m_ContentBase; }
void clsSendMail::setContentBase(const QString& NewValue)
{
    if (NewValue.isEmpty()) {
        m_ContentBase.clear();
        return;
    }
    QString base = NewValue;
    // Backslashes are turned first, so that a scheme typed with them is recognised by the test
    // below and not added twice. "host\img" ends up as "host/img/" behind the scheme.
    base.replace(u'\\', u'/');
    if (!base.contains(QStringLiteral("http://"), Qt::CaseInsensitive))
        base.prepend(QStringLiteral("http://"));
    if (!base.endsWith(u'/'))
        base.append(u'/');
    m_ContentBase = base;
}

QString clsSendMail::Delimiter() const { return m_Delimiter; }
// Only the first character counts: ", " becomes ",".
void clsSendMail::setDelimiter(const QString& NewValue) { m_Delimiter = NewValue.left(1); }

int clsSendMail::EmailAddressValidation() const { return m_EmailAddressValidation; }
void clsSendMail::setEmailAddressValidation(int NewValue)
{
    m_EmailAddressValidation = NewValue;
    SavePersistentSetting(QStringLiteral("EmailValidation"), StoredValues::signedNumber(NewValue));
}

int clsSendMail::EncodeType() const { return m_EncodeType; }
void clsSendMail::setEncodeType(int NewValue)
{
    m_EncodeType = NewValue;
    SavePersistentSetting(QStringLiteral("EncodeType"), StoredValues::signedNumber(NewValue));
}

QString clsSendMail::from() const { return m_from; }
void clsSendMail::setFrom(const QString& NewValue)
{
    // The trimmed address is taken before the check and stays whatever the check finds, since
    // ValidateAddressList gives no result back.
    m_from = TrimBlanks(NewValue);
    ValidateAddressList(NewValue, PendingMessages::InvalidSender);
    SavePersistentSetting(QStringLiteral("From"), NewValue);
}

QString clsSendMail::FromDisplayName() const { return m_FromDisplayName; }
void clsSendMail::setFromDisplayName(const QString& NewValue)
{
    m_FromDisplayName = TrimBlanks(NewValue);
    SavePersistentSetting(QStringLiteral("FromDisplayName"), NewValue);
}

int clsSendMail::MaxRecipients() const { return m_MaxRecipients; }
void clsSendMail::setMaxRecipients(int NewValue)
{
    // The most negative integer has no absolute value: it is refused.
    if (NewValue == std::numeric_limits<int>::min())
        return;
    // The sign is dropped, so -50 is taken as 50.
    m_MaxRecipients = NewValue < 0 ? -NewValue : NewValue;
    SavePersistentSetting(QStringLiteral("MaxRecipients"), StoredValues::plainNumber(m_MaxRecipients));
}

QString clsSendMail::Message() const { return m_Message; }
void clsSendMail::setMessage(const QString& NewValue)
{
    PreparedMessage& last = m_preparedMessage;
    // The known flag matters for an empty first text: it equals the initial empty value of given,
    // yet has not been prepared. The four results belong to one text and are restored together;
    // bytes paired with another text's charset would be mislabelled.
    if (last.known && last.given == NewValue) {
        m_Message = last.prepared;
        m_messageBytes = last.bytes;
        m_messageCharset = last.charset;
        m_eightBit = last.eightBit;
        return;
    }
    // EncodeStoredMessage works on m_Message, so the prepared text must be in place before it, and
    // the copy for the next call is taken only after both steps.
    m_Message = PrepareMessageText(NewValue);
    EncodeStoredMessage();
    last = {true, NewValue, m_Message, m_messageBytes, m_messageCharset, m_eightBit};
}

int clsSendMail::MessageTimeout() const { return m_MessageTimeout; }
void clsSendMail::setMessageTimeout(int NewValue)
{
    // Negating the most negative integer would overflow, so it is refused before the sign is
    // dropped below.
    if (NewValue == std::numeric_limits<int>::min())
        return;
    m_MessageTimeout = NewValue < 0 ? -NewValue : NewValue;
    SavePersistentSetting(QStringLiteral("MessageTimeout"), StoredValues::signedNumber(m_MessageTimeout));
}

QString clsSendMail::Password() const { return m_Password; }
// Held in memory only: it is not written to the store here, nor does LoadSettings read one.
void clsSendMail::setPassword(const QString& NewValue) { m_Password = NewValue; }

bool clsSendMail::PersistentSettings() const { return m_PersistentSettings != 0; }
void clsSendMail::setPersistentSettings(bool NewValue)
{
    // Set before the save below, which tests this very field: switching on must already count as
    // on for the flag itself to be written.
    m_PersistentSettings = NewValue ? -1 : 0;
    // Switched on again, every value set is written anew: others may have written meanwhile.
    m_savedSettings.clear();
    SavePersistentSetting(QStringLiteral("PersistentSettings"), StoredValues::flag(NewValue));
}

int clsSendMail::Priority() const { return m_Priority; }
void clsSendMail::setPriority(int NewValue)
{
    m_Priority = NewValue;
    if (NewValue == HighPriority)
        m_priorityText = QStringLiteral("High");
    else if (NewValue == NormalPriority)
        m_priorityText = QStringLiteral("Normal");
    else if (NewValue == LowPriority)
        m_priorityText = QStringLiteral("Low");
}

bool clsSendMail::Receipt() const { return m_Receipt; }
void clsSendMail::setReceipt(bool NewValue) { m_Receipt = NewValue; }

QString clsSendMail::ReplyToAddress() const { return m_ReplyToAddress; }
// Trimmed but neither checked nor stored.
void clsSendMail::setReplyToAddress(const QString& NewValue) { m_ReplyToAddress = TrimBlanks(NewValue); }

QString clsSendMail::POP3Host() const { return m_POP3Host; }
void clsSendMail::setPOP3Host(const QString& NewValue)
{
    HostCheck(NewValue, QStringLiteral("Pop3Host"), PendingMessages::InvalidPop3Host, m_POP3Host);
}

QString clsSendMail::SMTPHost() const { return m_SMTPHost; }
void clsSendMail::setSMTPHost(const QString& NewValue)
{
    // A refused host leaves all three fields as they were, so the typed name keeps matching the
    // stored one.
    if (HostCheck(NewValue, QStringLiteral("RemoteHost"), PendingMessages::InvalidSmtpHost, m_SMTPHost)) {
        m_smtpHostTyped = NewValue;
        m_smtpHostTyped.remove(QChar(u'\0'));
        m_smtpHostStored = m_SMTPHost;
    }
}

QString clsSendMail::TlsPeerName() const
{
    // The typed name counts only while the host is still the one stored for it. A name typed and
    // stored as a dotted address gives the name; a host loaded from the settings has no typed form
    // and is given as it stands.
    return m_SMTPHost == m_smtpHostStored && !m_smtpHostTyped.isEmpty() ? m_smtpHostTyped : m_SMTPHost;
}

// The name is passed by value because HostTest may rewrite it, for instance into a dotted address.
// The rewritten form is what gets saved and put in the property.
bool clsSendMail::HostCheck(QString name, const QString& key, const QString& message, QString& property)
{
    name.remove(QChar(u'\0'));
    // An empty name skips the test and clears the property. A failed test leaves both the property
    // and the store unchanged.
    if (!name.isEmpty() && !HostTest(name)) {
        AddError(message);
        return false;
    }
    SavePersistentSetting(key, name);
    RemoveError(message);
    property = name;
    return true;
}

int clsSendMail::SMTPHostValidation() const { return m_SMTPHostValidation; }
void clsSendMail::setSMTPHostValidation(int NewValue)
{
    m_SMTPHostValidation = NewValue;
    SavePersistentSetting(QStringLiteral("SMTPHostValidation"), StoredValues::signedNumber(NewValue));
    // The host was judged under the old validation mode, so it is judged again under the new one.
    if (!m_SMTPHost.isEmpty()) {
        // Testing the stored host again keeps the name it was typed as, if it stays stored.
        const QString typed = TlsPeerName();
        // setSMTPHost records its argument as the typed name, which here is the stored form. If
        // the host comes out unchanged, the earlier typed name is put back; otherwise it no longer
        // belongs to the host.
        const QString stored = m_SMTPHost;
        setSMTPHost(m_SMTPHost);
        if (m_SMTPHost == stored)
            m_smtpHostTyped = typed;
    }
}

int clsSendMail::SMTPPort() const { return m_SMTPPort; }
void clsSendMail::setSMTPPort(int NewValue)
{
    // A port such as 70000 leaves the old one in use and records the error, which a later valid
    // port removes.
    if (NewValue < 1 || NewValue > 65535) {
        AddError(PendingMessages::InvalidPort);
        return;
    }
    m_SMTPPort = NewValue;
    SavePersistentSetting(QStringLiteral("RemotePort"), StoredValues::signedNumber(NewValue));
    RemoveError(PendingMessages::InvalidPort);
}

int clsSendMail::TLSMode() const { return m_TLSMode; }
void clsSendMail::setTLSMode(int NewValue)
{
    // The invalid mode -1 that LoadSettings may leave cannot be set here; setting one of the three
    // modes replaces it.
    if (NewValue != NoTLS && NewValue != StartTLS && NewValue != ImplicitTLS) {
        AddError(PendingMessages::InvalidTlsMode);
        return;
    }
    m_TLSMode = NewValue;
    SavePersistentSetting(QStringLiteral("TLSMode"), StoredValues::signedNumber(NewValue));
    RemoveError(PendingMessages::InvalidTlsMode);
}

QString clsSendMail::TLSCAFile() const { return m_TLSCAFile; }
void clsSendMail::setTLSCAFile(const QString& NewValue)
{
    // Empty means the system's certificates alone; a file must hold at least one certificate.
    // The path is kept absolute, so a name typed relative to one folder still names the same
    // file when the program runs from another.
    const QString path = NewValue.isEmpty() ? QString() : QFileInfo(NewValue).absoluteFilePath();
    if (!path.isEmpty() && ReadPemCertificates(path).isEmpty()) {
        // The message names the file, so an earlier refusal has a different text and must be
        // removed by that text before it is overwritten. After "a.pem" and then "b.pem" are
        // refused, only the error for "b.pem" remains.
        RemoveError(m_caFileRefusal);
        m_caFileRefusal = PendingMessages::InvalidTlsCaFile + QStringLiteral(": ") + path;
        AddError(m_caFileRefusal);
        return;
    }
    m_TLSCAFile = path;
    SavePersistentSetting(QStringLiteral("TLSCAFile"), path);
    // An accepted file, or an empty path, settles the last refusal, whichever file it named.
    RemoveError(m_caFileRefusal);
    m_caFileRefusal.clear();
}

QString clsSendMail::Subject() const { return m_Subject; }
void clsSendMail::setSubject(const QString& NewValue) { m_Subject = NewValue; }

bool clsSendMail::UseAuthentication() const { return m_UseAuthentication; }
void clsSendMail::setUseAuthentication(bool NewValue)
{
    m_UseAuthentication = NewValue;
    SavePersistentSetting(QStringLiteral("UseAuthentication"), StoredValues::flag(NewValue));
}

bool clsSendMail::UsePopAuthentication() const { return m_UsePopAuthentication; }
void clsSendMail::setUsePopAuthentication(bool NewValue)
{
    m_UsePopAuthentication = NewValue;
    SavePersistentSetting(QStringLiteral("UsePopAuthentication"), StoredValues::flag(NewValue));
}

QString clsSendMail::Username() const { return m_Username; }
void clsSendMail::setUsername(const QString& NewValue)
{
    m_Username = NewValue;
    SavePersistentSetting(QStringLiteral("Username"), NewValue);
}

QString clsSendMail::DecodeBase64String(const QString& str2Decode)
{
    // The leading :: selects the free function; without it the method would call itself without
    // end.
    return ::DecodeBase64String(str2Decode);
}
