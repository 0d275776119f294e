#include "engine/clsSendMail.h"

#include "engine/AddressValidation.h"

bool clsSendMail::IsValidEmailAddress(const QString& AddressString) { return ::IsValidEmailAddress(AddressString); }

QString clsSendMail::Attachment() const { return JoinList(m_Attachment); }
void clsSendMail::setAttachment(const QString& NewValue) { m_Attachment = SplitAtDelimiter(NewValue); }
QString clsSendMail::BccRecipient() const { return JoinList(m_BccRecipient); }
void clsSendMail::setBccRecipient(const QString& NewValue) { m_BccRecipient = SplitAtDelimiter(NewValue); }
QString clsSendMail::CcDisplayName() const { return JoinList(m_CcDisplayName); }
void clsSendMail::setCcDisplayName(const QString& NewValue) { m_CcDisplayName = SplitAtDelimiter(NewValue); }
QString clsSendMail::CcRecipient() const { return JoinList(m_CcRecipient); }
void clsSendMail::setCcRecipient(const QString& NewValue) { m_CcRecipient = SplitAtDelimiter(NewValue); }
QString clsSendMail::Recipient() const { return JoinList(m_Recipient); }
void clsSendMail::setRecipient(const QString& NewValue) { m_Recipient = SplitAtDelimiter(NewValue); }
QString clsSendMail::RecipientDisplayName() const { return JoinList(m_RecipientDisplayName); }
void clsSendMail::setRecipientDisplayName(const QString& NewValue) { m_RecipientDisplayName = SplitAtDelimiter(NewValue); }

QStringList clsSendMail::SplitAtDelimiter(const QString& text) const
{
    if (text.isEmpty())
        return {};
    return m_Delimiter.isEmpty() ? QStringList{text} : text.split(m_Delimiter, Qt::KeepEmptyParts, Qt::CaseInsensitive);
}
void clsSendMail::SetAddressList(QStringList&, const QString&, const QString&) {}
void clsSendMail::SplitList(QStringList&) const {}
void clsSendMail::ValidateAddressList(const QString& listText, const QString& message)
{
    RemoveError(message);
    if (m_EmailAddressValidation != AddressSyntaxValidation)
        return;
    for (const QString& item : SplitAtDelimiter(listText))
        if (!::IsValidEmailAddress(item)) {
            AddError(message);
            return;
        }
}
QString clsSendMail::JoinList(const QStringList& list) const { return list.join(m_Delimiter); }
