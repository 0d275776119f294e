#pragma once

#include <QString>

class clsSendMail;

// The server's settings beyond its name, as the "Opzioni..." dialog and vandoro-send take them:
// port, security, login and an extra certificate authority. The password lives only here, in
// memory, for the life of the program; it is never written anywhere.
struct ServerOptions {
    int port = 25;
    // clsSendMail::TLSModeCode
    int tlsMode = 0;
    bool useAuthentication = false;
    QString username;
    QString password;
    QString caFile;
    // DKIM signing: domain, selector and the path of the private key's PEM file; all empty
    // for unsigned mail.
    QString dkimDomain;
    QString dkimSelector;
    QString dkimKeyFile;

    // What the engine holds (its stored settings when persistence is on); no password.
    static ServerOptions fromEngine(const clsSendMail& engine);
    // Port, security, authority and DKIM signing: engine properties that stay set from run
    // to run.
    void applyConnection(clsSendMail& engine) const;
    // The login, which the send run sets for each mail.
    void applyLogin(clsSendMail& engine) const;

    // The port a security choice usually goes with: 25 plain, 587 STARTTLS, 465 TLS.
    static int usualPort(int tlsMode);
};
