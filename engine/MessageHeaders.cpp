/*
 * Writes the message's header lines straight to the connection, one SendData call per line.
 * SendHeaderBlock fixes their order and draws the values from the engine's fields, the clock and
 * the helpers here. MakeMessageId reads the connection's local and remote host, and keeps
 * looked-up host names in m_messageIdHosts for later messages.
 */
#include "engine/HeaderText.h"
#include "engine/clsSendMail.h"
#include "netutil/HostUtils.h"

#include <QRandomGenerator>
#include <QTimeZone>

namespace {

const QString kLineEnd = QStringLiteral("\r\n");
// The first 61 characters of the base64 alphabet.
constexpr char kIdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz012345678";
constexpr int kIdCharacters = 20;

}

QString clsSendMail::MakeMessageId()
{
    const QDateTime local = m_platform.clock ? m_platform.clock->now() : QDateTime::currentDateTime();
    // The bias is what local time lacks to UTC: with 120, 10:00 local becomes 12:00 UTC. Without a
    // platform clock it is 0, so local time is then stamped as it stands.
    const int bias = m_platform.clock ? m_platform.clock->zoneBiasMinutes() : 0;
    // Local wall time plus the bias is UTC; worked out on plain date and time, free of the
    // machine's own zone rules.
    const QDateTime utc = QDateTime(local.date(), local.time(), QTimeZone::utc()).addSecs(qint64(bias) * 60);
    QString id = MessageIdStamp(utc);
    auto* random = QRandomGenerator::global();
    // bounded(61) gives 0 to 60, so the string's closing null is never drawn.
    for (int i = 0; i < kIdCharacters; ++i)
        id += QLatin1Char(kIdAlphabet[random->bounded(61)]);

    const QString localIP = sckMail->LocalIP();
    QString lookedUp;
    if (!localIP.isEmpty()) {
        const auto known = m_messageIdHosts.constFind(localIP);
        if (known != m_messageIdHosts.constEnd()) {
            lookedUp = *known;
        } else {
            lookedUp = HostNameFromAddress(localIP);
            // An empty result is stored as well, so the same address is not looked up again.
            m_messageIdHosts.insert(localIP, lookedUp);
        }
    }
    return id + u'@' + MessageIdHost(lookedUp, sckMail->RemoteHost(), m_from);
}

QString clsSendMail::SenderValue() const
{
    // A name of blanks only counts as missing, and the address is shown in its place; other names
    // keep their outer spaces.
    const QString name = m_FromDisplayName.trimmed().isEmpty() ? QString() : m_FromDisplayName;
    const QString shown = name.isEmpty() ? QuotedHeaderString(m_from) : EncodeHeaderText(name, true);
    return shown + QStringLiteral(" <") + HeaderSafe(m_from) + u'>';
}

QString clsSendMail::AddressListText(const QStringList& addresses, const QStringList& names)
{
    QString text;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const QString& address = addresses.at(i);
        // value() gives an empty name when the list of names is the shorter one.
        const QString name = names.value(i);
        text += name.isEmpty() ? QuotedHeaderString(address.trimmed()) : EncodeHeaderText(name, true);
        text += QStringLiteral(" <") + HeaderSafe(address) + u'>';
        // The tab after the line break marks the next line as a continuation of the same header.
        if (i + 1 < addresses.size())
            text += QStringLiteral(", \r\n\t");
    }
    return text;
}

// The empty line that ends the header is not sent here. Outside MIME mode boundary keeps the value
// it came with.
void clsSendMail::SendHeaderBlock(QString& boundary)
{
    const auto send = [this](const QString& line) { sckMail->SendData(line + kLineEnd); };
    const QString sender = SenderValue();
    send(QStringLiteral("Message-ID: <") + MakeMessageId() + u'>');
    send(QStringLiteral("From: ") + sender);
    const QString to = AddressListText(m_Recipient, m_RecipientDisplayName);
    // An empty To field is malformed; a mail sent to blind copies only says so instead.
    send(QStringLiteral("To: ") + (to.isEmpty() ? QStringLiteral("undisclosed-recipients:;") : to));
    const QString cc = AddressListText(m_CcRecipient, m_CcDisplayName);
    if (!cc.isEmpty())
        send(QStringLiteral("Cc: ") + cc);
    send(QStringLiteral("Subject: ") + EncodeHeaderText(m_Subject, false));
    if (!m_ReplyToAddress.isEmpty())
        send(QStringLiteral("Reply-to: <") + HeaderSafe(m_ReplyToAddress) + u'>');
    const QDateTime local = m_platform.clock ? m_platform.clock->now() : QDateTime::currentDateTime();
    send(QStringLiteral("Date: ") + FormatMessageDate(local, m_dayNames, m_monthNames, m_zoneOffset));
    // Priority and receipt headers go out in MIME mode only.
    if (m_EncodeType != MimeEncoding)
        return;
    boundary = MessageBoundary(m_platform.clock ? m_platform.clock->now() : QDateTime::currentDateTime());
    send(QStringLiteral("MIME-Version: 1.0"));
    if (m_Priority != NormalPriority) {
        send(QStringLiteral("X-Priority: ") + QString::number(m_Priority));
        send(QStringLiteral("X-MSMail-Priority: ") + m_priorityText);
    }
    if (m_Receipt)
        send(QStringLiteral("Disposition-Notification-To: ") + sender);
}
