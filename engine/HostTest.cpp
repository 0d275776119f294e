#include "engine/clsSendMail.h"

#include "engine/AddressValidation.h"

bool clsSendMail::HostTest(QString& name)
{
    switch (m_SMTPHostValidation) {
    case HostSyntaxValidation:
        return IsValidDomain(name);
    default:
        return true;
    }
}

QString clsSendMail::GetIPAddress(const QString&) { return {}; }
QString clsSendMail::GetIPHost() { return {}; }
bool clsSendMail::Ping(QString&, QString&, QString&, bool&) { return false; }
