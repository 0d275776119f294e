/*
 * Covers the two TLS settings of the mail object, the mode and the CA file, through their setters,
 * their stored text and the list of pending errors. A setter tests its value: a refused one leaves
 * both the current and the stored value alone and adds an error. Values read back from the store
 * when the object is built skip those tests.
 */
#include "engine/clsSendMail.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestPlatform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QString kMode = QStringLiteral("Invalid TLS Mode");
const QString kCaFile = QStringLiteral("Invalid TLS CA File");

// Returns the full path inside dir. The bytes are certain to be on disk only once the QFile is
// destroyed on return, which closes it.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    QFile file(dir.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return file.fileName();
}

TEST(TlsSettings, ModeAcceptsItsThreeValuesAndStoresThem)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    EXPECT_EQ(mail.TLSMode(), clsSendMail::NoTLS);
    EXPECT_TRUE(mail.TLSCAFile().isEmpty());
    mail.setPersistentSettings(true);

    mail.setTLSMode(clsSendMail::ImplicitTLS);
    EXPECT_EQ(mail.TLSMode(), 2);
    // The stored number carries a leading space, which the comparison has to include.
    EXPECT_EQ(tp.stored("TLSMode"), " 2");
    for (const int refused : {3, -1}) {
        mail.setTLSMode(refused);
        EXPECT_EQ(mail.TLSMode(), 2) << refused;
        EXPECT_EQ(tp.stored("TLSMode"), " 2") << refused;
    }
    // Two refusals in a row leave one entry, not two.
    EXPECT_EQ(shown(mail.pendingErrors()), shown(QStringList{kMode}));
    mail.setTLSMode(clsSendMail::StartTLS);
    EXPECT_EQ(tp.stored("TLSMode"), " 1");
    EXPECT_TRUE(mail.pendingErrors().isEmpty());
}

TEST(TlsSettings, CaFileMustHoldACertificate)
{
    const TestCertificates& certificates = TestCertificates::shared();
    ASSERT_TRUE(certificates.ok()) << certificates.error().toStdString();
    QTemporaryDir dir;
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    mail.setPersistentSettings(true);
    mail.setTLSCAFile(certificates.authority());
    EXPECT_EQ(mail.TLSCAFile(), certificates.authority());
    EXPECT_EQ(tp.stored("TLSCAFile"), certificates.authority());

    // Each entry fails differently: no file, no content, a PEM frame around something that is no
    // certificate, the wrong kind of PEM, and a folder.
    const QString refused[] = {
        dir.filePath("missing.pem"),
        writeFile(dir, "empty.pem", {}),
        writeFile(dir, "garbage.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"),
        // A private key is PEM too, but no certificate.
        certificates.key(QStringLiteral("localhost")),
        dir.path(),
    };
    for (const QString& path : refused) {
        mail.setTLSCAFile(path);
        EXPECT_EQ(mail.TLSCAFile(), certificates.authority()) << path.toStdString();
        // The refusal names the file, as an absolute path.
        EXPECT_EQ(shown(mail.pendingErrors()), shown(QStringList{kCaFile + ": " + QFileInfo(path).absoluteFilePath()}))
            << path.toStdString();
    }
    EXPECT_EQ(tp.stored("TLSCAFile"), certificates.authority());

    // Empty means the system's authorities alone.
    mail.setTLSCAFile(QString());
    EXPECT_TRUE(mail.TLSCAFile().isEmpty());
    EXPECT_EQ(tp.stored("TLSCAFile"), "");
    EXPECT_TRUE(mail.pendingErrors().isEmpty());
}

// A name relative to the current folder is kept as the absolute path it names there.
TEST(TlsSettings, CaFileIsKeptAbsolute)
{
    const TestCertificates& certificates = TestCertificates::shared();
    ASSERT_TRUE(certificates.ok()) << certificates.error().toStdString();
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    mail.setPersistentSettings(true);
    const QFileInfo authority(certificates.authority());
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(authority.absolutePath()));
    mail.setTLSCAFile(authority.fileName());
    // The current folder belongs to the whole process, so it is put back at once. The checks that
    // follow then also show that the name was resolved when it was set, not when it is read.
    QDir::setCurrent(previous);
    EXPECT_EQ(mail.TLSCAFile(), authority.absoluteFilePath());
    EXPECT_EQ(tp.stored("TLSCAFile"), authority.absoluteFilePath());
    EXPECT_TRUE(mail.pendingErrors().isEmpty());
}

TEST(TlsSettings, StoredValuesComeBackUntested)
{
    TestPlatform tp;
    tp.put("PersistentSettings", "-1");
    tp.put("TLSMode", " 1");
    tp.put("TLSCAFile", "/nowhere/ca.pem");
    // The values must be in the store before this line, because the constructor reads them.
    clsSendMail mail(tp.platform);
    EXPECT_EQ(mail.TLSMode(), clsSendMail::StartTLS);
    EXPECT_EQ(mail.TLSCAFile(), QStringLiteral("/nowhere/ca.pem"));
    EXPECT_TRUE(mail.pendingErrors().isEmpty());
}

}
