#pragma once

#include <QString>
#include <QTemporaryDir>

// Throw-away TLS certificates, made once per test program by make_test_certs.sh with the
// openssl command: a test authority "ca", and server certificates "localhost" (for localhost
// and 127.0.0.1), "other" (another name), "expired", "selfsigned" and "dnsonly" (localhost
// without the address).
class TestCertificates {
public:
    static const TestCertificates& shared();

    bool ok() const { return m_ok; }
    QString error() const { return m_error; }
    QString certificate(const QString& name) const { return m_dir.filePath(name + QStringLiteral(".pem")); }
    QString key(const QString& name) const { return m_dir.filePath(name + QStringLiteral(".key")); }
    QString authority() const { return certificate(QStringLiteral("ca")); }

private:
    TestCertificates();
    QTemporaryDir m_dir;
    bool m_ok = false;
    QString m_error;
};
