#include "platform/TlsCertificates.h"

#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>

namespace {
// A file of trusted certificates is a few hundred KB at most; anything far larger is no such file.
constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;
}

QByteArray ReadPemCertificates(const QString& path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile() || info.size() > kMaxFileSize)
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray pem;
    for (const QSslCertificate& certificate : QSslCertificate::fromData(file.read(kMaxFileSize), QSsl::Pem))
        if (!certificate.isNull())
            pem += certificate.toPem();
    return pem;
}
