#include "engine/clsSendMail.h"

#include "engine/AddressValidation.h"
#include "netutil/HostUtils.h"

bool clsSendMail::HostTest(QString& name)
{
    switch (m_SMTPHostValidation) {
    case HostSyntaxValidation:
        return IsValidDomain(name);
    case HostPingValidation: {
        // The ping replaces the name by the dotted address of the host that replied.
        QString roundTripTime;
        QString dataSize;
        bool dataMatch = false;
        return Ping(name, roundTripTime, dataSize, dataMatch);
    }
    case HostLookupValidation:
        return !GetIPAddress(name).isEmpty();
    default:
        return true;
    }
}

QString clsSendMail::GetIPAddress(const QString& sHostName) { return ::GetIPAddress(sHostName); }

QString clsSendMail::GetIPHost() { return ::GetIPHost(); }

bool clsSendMail::Ping(QString& Address, QString& RoundTripTime, QString& DataSize, bool& DataMatch)
{
    // A dotted address is pinged as it stands; anything else is taken for a host name.
    const QString target = IsValidIPAddress(Address) ? Address : ::GetIPAddress(Address);
    if (target.isEmpty())
        return false;
    return PingDotted(target, Address, RoundTripTime, DataSize, DataMatch);
}
