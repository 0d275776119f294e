#pragma once

#include <QByteArray>
#include <QString>

// The certificates of a PEM file, written out again as PEM text; empty when the file is
// missing, is no regular file, is unreasonably large, or holds no readable certificate.
QByteArray ReadPemCertificates(const QString& path);
