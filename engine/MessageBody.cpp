#include "engine/clsSendMail.h"

bool clsSendMail::EmbedHtmlObjects(bool& embedded)
{
    embedded = false;
    return true;
}

qint32 clsSendMail::EstimateMessageSize(bool) const { return 0; }

bool clsSendMail::SendMessageData(bool) { return true; }

QString clsSendMail::GetContentType(const QString&, const QString& strDefault) { return strDefault; }
