/*
 * Carries the connection and login settings between a clsSendMail engine and a plain struct.
 * Reading takes both parts at once, while writing is split in two, so the login can be set again
 * for each mail without touching port, security or signing.
 */
#include "app/ServerOptions.h"

#include "engine/clsSendMail.h"

ServerOptions ServerOptions::fromEngine(const clsSendMail& engine)
{
    // The password keeps its empty default: a login applied from this copy needs it filled in
    // first.
    ServerOptions options;
    options.port = engine.SMTPPort();
    options.tlsMode = engine.TLSMode();
    options.useAuthentication = engine.UseAuthentication();
    options.username = engine.Username();
    options.caFile = engine.TLSCAFile();
    options.dkimDomain = engine.DKIMDomain();
    options.dkimSelector = engine.DKIMSelector();
    options.dkimKeyFile = engine.DKIMKeyFile();
    return options;
}

void ServerOptions::applyConnection(clsSendMail& engine) const
{
    engine.setSMTPPort(port);
    engine.setTLSMode(tlsMode);
    engine.setTLSCAFile(caFile);
    engine.setDKIMDomain(dkimDomain);
    engine.setDKIMSelector(dkimSelector);
    engine.setDKIMKeyFile(dkimKeyFile);
}

void ServerOptions::applyLogin(clsSendMail& engine) const
{
    engine.setUseAuthentication(useAuthentication);
    engine.setUsername(username);
    engine.setPassword(password);
}

int ServerOptions::usualPort(int tlsMode)
{
    switch (tlsMode) {
    case clsSendMail::StartTLS:
        return 587;
    case clsSendMail::ImplicitTLS:
        return 465;
    // Any value other than the two TLS modes also gets 25.
    default:
        return 25;
    }
}
