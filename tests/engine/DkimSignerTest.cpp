#include "engine/DkimSigner.h"
#include "engine/clsSendMail.h"
#include "tests/support/LoopbackEngine.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/SmtpPeer.h"
#include "tests/support/TempFiles.h"
#include "tests/support/TestPlatform.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QByteArray sha256(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

QByteArray bodyHash(const QByteArray& bytes, bool wireForm, qsizetype pieceSize)
{
    DkimBodyHash hash;
    hash.setWireForm(wireForm);
    for (qsizetype at = 0; at < bytes.size(); at += pieceSize)
        hash.add(QByteArrayView(bytes).sliced(at, std::min(pieceSize, bytes.size() - at)));
    return hash.finish();
}

// RFC 6376, 3.4.6: the example's headers and body in the relaxed forms.
TEST(DkimCanonical, RelaxedHeadersAsTheRfcExample)
{
    EXPECT_EQ(shown(DkimRelaxedHeader("A: X\r\n")), shown(QByteArray("a:X\r\n")));
    EXPECT_EQ(shown(DkimRelaxedHeader("B : Y\t\r\n\tZ  \r\n")), shown(QByteArray("b:Y Z\r\n")));
    EXPECT_EQ(shown(DkimRelaxedHeader("Reply-to: <a@b.example>")), shown(QByteArray("reply-to:<a@b.example>\r\n")));
}

TEST(DkimCanonical, RelaxedBodyInEveryPieceSize)
{
    struct Case {
        QByteArray body;
        bool wireForm;
        QByteArray canonical;
    };
    const QList<Case> cases = {
        // The RFC's example.
        {" C \r\nD \t E\r\n\r\n\r\n", false, " C\r\nD E\r\n"},
        // Empty lines inside the body count; only those at its end are dropped.
        {"a\r\n\r\n \t\r\nb\r\n\r\n", false, "a\r\n\r\n\r\nb\r\n"},
        // A body of nothing or of empty lines only hashes as nothing.
        {"", false, ""},
        {"\r\n\r\n", false, ""},
        // A last line without CR LF gets one.
        {"x  y", false, "x y\r\n"},
        // The wire form: the server removes the first "." of a line that begins with one.
        {"..a\r\n.\r\n...\r\nb.\r\n", true, ".a\r\n\r\n..\r\nb.\r\n"},
    };
    for (const Case& c : cases) {
        const qsizetype largest = std::max<qsizetype>(c.body.size(), 1);
        for (qsizetype piece = 1; piece <= largest; ++piece)
            EXPECT_EQ(bodyHash(c.body, c.wireForm, piece).toHex(), sha256(c.canonical).toHex())
                << shown(c.body) << " in pieces of " << piece;
    }
}

// Keys made once with the openssl tool, with their DNS records worked out by it too.
struct TestKey {
    QString path;
    QByteArray record;
};

class Keys {
public:
    static Keys& get()
    {
        static Keys keys;
        return keys;
    }
    TestKey rsa;
    TestKey ed25519;
    QString weakRsa;
    QTemporaryDir dir;

private:
    Keys()
    {
        rsa = make(QStringLiteral("rsa.pem"), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, "rsa");
        ed25519 = make(QStringLiteral("ed25519.pem"), {"-algorithm", "ED25519"}, "ed25519");
        weakRsa = make(QStringLiteral("weak.pem"), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}, "rsa").path;
    }
    TestKey make(const QString& name, const QStringList& options, const QByteArray& type)
    {
        TestKey key;
        key.path = dir.filePath(name);
        QProcess tool;
        tool.start(QStringLiteral("openssl"), QStringList{"genpkey"} + options + QStringList{"-out", key.path});
        if (!tool.waitForFinished(60000) || tool.exitCode() != 0)
            ADD_FAILURE() << "openssl genpkey: " << tool.readAllStandardError().toStdString();
        QFile::setPermissions(key.path, QFile::ReadOwner | QFile::WriteOwner);
        tool.start(QStringLiteral("openssl"), {"pkey", "-in", key.path, "-pubout", "-outform", "DER"});
        if (!tool.waitForFinished(60000) || tool.exitCode() != 0)
            ADD_FAILURE() << "openssl pkey: " << tool.readAllStandardError().toStdString();
        QByteArray der = tool.readAllStandardOutput();
        // An Ed25519 record holds the raw key: the last 32 bytes of the SubjectPublicKeyInfo.
        if (type == "ed25519")
            der = der.right(32);
        key.record = "v=DKIM1; k=" + type + "; p=" + der.toBase64();
        return key;
    }
};

// dkimpy's verdict on a received message, with the record given in place of DNS.
QString verify(const QString& messagePath, const QByteArray& record)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(VANDORO_SUPPORT_DIR "/dkim_verify.py"), messagePath,
                                                      QString::fromLatin1(record)});
    if (!python.waitForFinished(60000))
        return QStringLiteral("dkim_verify.py did not finish");
    return QString::fromUtf8(python.readAllStandardOutput() + python.readAllStandardError()).trimmed();
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes)
        b = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// One signed mail through a real server.
struct SignedDelivery : LoopbackEngine {
    explicit SignedDelivery(int port)
        : LoopbackEngine(port, {.connectTimeout = 1, .messageTimeout = 10, .addressValidation = false,
                                .from = QStringLiteral("news@example.org")})
    {
        mail.setFromDisplayName(QStringLiteral("Studio Alfa  \u00e8 qui"));
        mail.setRecipient(QStringLiteral("clienti@example.org"));
        mail.setReplyToAddress(QStringLiteral("risposte@example.org"));
        mail.setSubject(QStringLiteral("Novit\u00e0   di  \t dicembre"));
        mail.setDKIMDomain(QStringLiteral("example.org"));
        mail.setDKIMSelector(QStringLiteral("vandoro"));
    }
    QString attach(const QString& name, const QByteArray& bytes) { return writeFile(dir, name, bytes); }

    QTemporaryDir dir;
};

enum class Layout { Plain, Html, HtmlEmbedded, Attachments, UU };

TEST(DkimSigning, EveryLayoutVerifiesWithDkimpyForBothKeyTypes)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    const Keys& keys = Keys::get();
    // Blanks in runs and at line ends, a line of a dot, empty lines at the end: what the
    // relaxed forms change.
    const QString text = QStringLiteral("Buongiorno,  \r\n\r\n.riga col punto\r\n\tprezzi  in \u20ac \t\r\n.\r\nfine\r\n\r\n\r\n");
    const QString html = QStringLiteral("<html><body>  <img src=\"logo.gif\">\r\n<p>Listino  </p>\r\n.</body></html>");
    int session = 0;
    for (const TestKey* key : {&keys.rsa, &keys.ed25519}) {
        for (const Layout layout : {Layout::Plain, Layout::Html, Layout::HtmlEmbedded, Layout::Attachments, Layout::UU}) {
            SignedDelivery d(server.port());
            d.mail.setDKIMKeyFile(key->path);
            d.mail.setMessage(layout == Layout::Html || layout == Layout::HtmlEmbedded ? html : text);
            d.mail.setAsHTML(layout == Layout::Html || layout == Layout::HtmlEmbedded);
            if (layout == Layout::UU)
                d.mail.setEncodeType(clsSendMail::UUEncoding);
            if (layout == Layout::HtmlEmbedded)
                d.mail.setAttachment(d.attach("logo.gif", "GIF89a" + randomBytes(5000)));
            // 14 bytes make a UU line that begins with "."; 11,400 * 2 + 14 ends a base64 piece short.
            if (layout == Layout::Attachments || layout == Layout::UU)
                d.mail.setAttachment(d.attach("dati.bin", randomBytes(11400 * 2 + 14)) + ";" + d.attach("vuoto.txt", {}) + ";"
                                     + d.attach("punto.bin", QByteArray(14, '\0')));
            d.mail.Send();
            ++session;
            const std::string label = "key " + key->path.toStdString() + ", layout " + std::to_string(int(layout));
            ASSERT_EQ(d.events.successes, 1) << label << ": " << shown(d.events.failures);
            const QByteArray received = server.message(session, 1);
            EXPECT_TRUE(received.startsWith("DKIM-Signature:")) << label;
            EXPECT_TRUE(d.events.statuses.filter(QStringLiteral("Warning")).isEmpty()) << label;
            const QString verdict = verify(server.recordFolder() + QStringLiteral("/message-%1-1.eml").arg(session), key->record);
            EXPECT_TRUE(verdict.endsWith(QStringLiteral("pass"))) << label << "\n" << verdict.toStdString();
            EXPECT_TRUE(verdict.contains(QStringLiteral("vandoro._domainkey.example.org"))) << label;
        }
    }
}

TEST(DkimSigning, SignsOnlyTheListedHeadersPresentAndFoldsTheField)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    SignedDelivery d(server.port());
    d.mail.setReplyToAddress(QString());
    d.mail.setPriority(clsSendMail::HighPriority);
    d.mail.setDKIMKeyFile(Keys::get().rsa.path);
    d.mail.setMessage(QStringLiteral("Testo"));
    d.mail.Send();
    ASSERT_EQ(d.events.successes, 1) << shown(d.events.failures);
    const QByteArray received = server.message(1, 1);
    const QByteArray field = received.left(received.indexOf("\r\nMessage-ID:"));
    // Folding whitespace is allowed between the tags and around the colons of h=.
    QByteArray tags = field;
    for (const char* blank : {"\r\n", "\t", " "})
        tags.replace(blank, "");
    EXPECT_TRUE(tags.startsWith("DKIM-Signature:v=1;a=rsa-sha256;c=relaxed/relaxed;d=example.org;s=vandoro;"
                                "h=From:To:Subject:Date:Message-ID:MIME-Version:Content-Type;bh="))
        << shown(field);
    for (const QByteArray& line : field.split('\n'))
        EXPECT_LE(line.size(), 78) << shown(line);
    EXPECT_TRUE(verify(server.recordFolder() + QStringLiteral("/message-1-1.eml"), Keys::get().rsa.record).endsWith("pass"));
}

TEST(DkimSigning, SignsTheListHeadersOfAMailing)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    SignedDelivery d(server.port());
    d.mail.setDKIMKeyFile(Keys::get().rsa.path);
    d.mail.setMessage(QStringLiteral("Testo"));
    d.mail.setUnsubscribeMailto(QStringLiteral("via@example.org"));
    d.mail.setUnsubscribeUrl(QStringLiteral("https://example.org/via?e=clienti%40example.org"));
    d.mail.setListId(QStringLiteral("Notizie <notizie.example.org>"));
    d.mail.Send();
    ASSERT_EQ(d.events.successes, 1) << shown(d.events.failures);
    const QByteArray received = server.message(1, 1);
    QByteArray field = received.left(received.indexOf("\r\nMessage-ID:"));
    for (const char* blank : {"\r\n", "\t", " "})
        field.replace(blank, "");
    EXPECT_TRUE(field.contains(":List-Unsubscribe:List-Unsubscribe-Post:List-Id;")) << shown(field);
    EXPECT_TRUE(verify(server.recordFolder() + QStringLiteral("/message-1-1.eml"), Keys::get().rsa.record).endsWith("pass"));
}

TEST(DkimSigning, AKeyReadableByOthersWarnsAndStillSigns)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    SignedDelivery d(server.port());
    const QString open = d.dir.filePath(QStringLiteral("open.pem"));
    ASSERT_TRUE(QFile::copy(Keys::get().ed25519.path, open));
    QFile::setPermissions(open, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    d.mail.setDKIMKeyFile(open);
    d.mail.setMessage(QStringLiteral("Testo"));
    d.mail.Send();
    ASSERT_EQ(d.events.successes, 1) << shown(d.events.failures);
    const QStringList warnings = d.events.statuses.filter(QStringLiteral("Warning"));
    ASSERT_EQ(warnings.size(), 1) << shown(d.events.statuses);
    EXPECT_TRUE(warnings.first().contains(open)) << shown(warnings);
    EXPECT_TRUE(verify(server.recordFolder() + QStringLiteral("/message-1-1.eml"), Keys::get().ed25519.record).endsWith("pass"));
}

TEST(DkimSigning, AKeyThatCannotBeUsedFailsPermanentlyBeforeAnythingIsSent)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    QTemporaryDir dir;
    const QString garbage = dir.filePath(QStringLiteral("garbage.pem"));
    {
        QFile file(garbage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    }
    struct Case {
        QString keyFile;
        QString selector;
        QString reason;
    };
    const QList<Case> cases = {
        {dir.filePath(QStringLiteral("missing.pem")), QStringLiteral("vandoro"), QStringLiteral("does not exist")},
        {garbage, QStringLiteral("vandoro"), QStringLiteral("no private key")},
        {Keys::get().weakRsa, QStringLiteral("vandoro"), QStringLiteral("2048")},
        {Keys::get().rsa.path, QString(), QStringLiteral("needs a domain, a selector and a key file")},
    };
    for (const Case& c : cases) {
        SignedDelivery d(server.port());
        d.mail.setDKIMKeyFile(c.keyFile);
        d.mail.setDKIMSelector(c.selector);
        d.mail.setMessage(QStringLiteral("Testo"));
        d.mail.Send();
        ASSERT_EQ(d.events.failures.size(), 1) << shown(c.keyFile);
        EXPECT_TRUE(d.events.failures.first().contains(c.reason)) << shown(d.events.failures);
        EXPECT_FALSE(d.events.failures.first().contains("not a key")) << shown(d.events.failures);
        EXPECT_TRUE(d.mail.failureIsPermanent()) << shown(c.keyFile);
    }
    EXPECT_EQ(server.sessionCount(), 0);
}

TEST(DkimSigning, SettingsKeepThePathsAndNeverTheKey)
{
    TestPlatform tp;
    {
        clsSendMail mail(tp.platform);
        mail.setPersistentSettings(true);
        mail.setDKIMDomain(QStringLiteral(" example.org "));
        mail.setDKIMSelector(QStringLiteral("vandoro"));
        mail.setDKIMKeyFile(Keys::get().rsa.path);
        EXPECT_EQ(mail.DKIMDomain(), QStringLiteral("example.org"));
    }
    EXPECT_EQ(tp.stored("DKIMDomain"), QStringLiteral("example.org"));
    EXPECT_EQ(tp.stored("DKIMSelector"), QStringLiteral("vandoro"));
    EXPECT_EQ(tp.stored("DKIMKeyFile"), Keys::get().rsa.path);
    clsSendMail again(tp.platform);
    EXPECT_EQ(again.DKIMKeyFile(), Keys::get().rsa.path);
    QByteArray everything;
    for (QDirIterator files(tp.dir.path(), QDir::Files, QDirIterator::Subdirectories); files.hasNext();) {
        QFile file(files.next());
        file.open(QIODevice::ReadOnly);
        everything += file.readAll();
    }
    EXPECT_FALSE(everything.isEmpty());
    EXPECT_FALSE(everything.contains("PRIVATE KEY"));
}

TEST(DkimSigning, PublicRecordValueIsTheOneOpensslGives)
{
    for (const TestKey* key : {&Keys::get().rsa, &Keys::get().ed25519}) {
        QString error;
        bool readableByOthers = true;
        const DkimKey loaded = DkimKey::load(key->path, error, readableByOthers);
        ASSERT_FALSE(loaded.isNull()) << error.toStdString();
        EXPECT_FALSE(readableByOthers);
        EXPECT_TRUE(key->record.endsWith("p=" + loaded.publicKeyRecordValue())) << key->record.toStdString();
    }
}

}
