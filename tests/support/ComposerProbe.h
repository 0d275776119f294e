#pragma once

#include "engine/clsSendMail.h"

// The tests' way into the composer's steps, which only Send calls.
class ComposerProbe {
public:
    explicit ComposerProbe(clsSendMail& mail) : m_mail(mail) {}

    bool embedHtmlObjects(bool& embedded) { return m_mail.EmbedHtmlObjects(embedded); }
    qint32 estimateMessageSize(bool embedded) const { return m_mail.EstimateMessageSize(embedded); }
    bool sendMessageData(bool embedded) { return m_mail.SendMessageData(embedded); }
    QString makeMessageId() { return m_mail.MakeMessageId(); }
    int cachedHostNames() const { return static_cast<int>(m_mail.m_messageIdHosts.size()); }
    QString messageCharset() const { return m_mail.m_messageCharset; }
    QByteArray messageBytes() const { return m_mail.m_messageBytes; }
    // What Send does to the display-name lists before it composes.
    void fitDisplayNames()
    {
        m_mail.m_RecipientDisplayName.resize(m_mail.m_Recipient.size());
        m_mail.m_CcDisplayName.resize(m_mail.m_CcRecipient.size());
    }

private:
    clsSendMail& m_mail;
};
