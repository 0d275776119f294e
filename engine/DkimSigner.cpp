/*
 * Makes the DKIM-Signature header field for a composed mail, using OpenSSL for hashing and
 * signing. The body goes first: HashComposedBody feeds the message's pieces to a DkimBodyHash,
 * which cuts them into lines, puts each into relaxed form and hashes it with SHA-256.
 * DkimSignatureField then takes that hash and the header block, puts the chosen fields into
 * relaxed form, and has a DkimKey sign them together with the new field itself. The key must have
 * been loaded beforehand, and the body hash finished before the field is built, since the hash is
 * part of what is signed.
 */
#include "engine/DkimSigner.h"

#include "engine/PendingMessages.h"

#include <QFile>
#include <QFileInfo>
#include <QVector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

const QByteArray kLineEnd = QByteArrayLiteral("\r\n");
// RSA keys shorter than this are refused: verifiers reject them.
constexpr int kMinimumRsaBits = 2048;
// Folded lines of the signature field stay under this many characters.
constexpr qsizetype kFoldWidth = 76;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Runs of blanks made one blank, blanks at the start and end dropped. In a header the CR LF of
// folding counts as blank, since unfolding only removes it before a blank.
QByteArray squeezeBlanks(QByteArrayView text, bool folded)
{
    QByteArray out;
    out.reserve(text.size());
    bool blank = false;
    for (const char c : text) {
        if (isBlank(c) || (folded && (c == '\r' || c == '\n'))) {
            blank = true;
            continue;
        }
        // The blank is written just before the next kept character, so a run at the end never
        // comes out, and the empty-output test drops one at the start: "a \t b  " gives "a b".
        if (blank && !out.isEmpty())
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// The header block's fields in order, each with its folded lines and without its last CR LF.
QVector<QByteArray> headerFields(const QByteArray& block)
{
    QVector<QByteArray> fields;
    qsizetype at = 0;
    while (at < block.size()) {
        qsizetype end = block.indexOf(kLineEnd, at);
        if (end < 0)
            end = block.size();
        const QByteArrayView line = QByteArrayView(block).sliced(at, end - at);
        // An empty line ends the header block; whatever follows it is not looked at.
        if (line.isEmpty())
            break;
        // A line starting with a blank continues the field before it. The CR LF is put back
        // between them, and DkimRelaxedHeader later turns it into a blank.
        if (isBlank(line.front()) && !fields.isEmpty())
            fields.last() += kLineEnd + line.toByteArray();
        else
            fields.append(line.toByteArray());
        at = end + kLineEnd.size();
    }
    return fields;
}

// Lower case, so that names compare without regard to case. A field without a colon counts as a
// name as a whole.
QByteArray fieldName(const QByteArray& field)
{
    const qsizetype colon = field.indexOf(':');
    return (colon < 0 ? field : field.left(colon)).trimmed().toLower();
}

// Appends the words to the field, a blank between them, folding before a word that would
// pass the width.
void appendFolded(QByteArray& field, qsizetype& lineLength, const QList<QByteArray>& words)
{
    for (const QByteArray& word : words) {
        // The 1 is the blank before the word: at length 70 a word of 6 would reach 77, so it goes
        // to a new line, where the tab counts as one character. A word longer than the width is
        // not split. The caller's lineLength is updated, so a later call continues on the same
        // line.
        if (lineLength + 1 + word.size() > kFoldWidth) {
            field += "\r\n\t";
            lineLength = 1;
        } else {
            field += ' ';
            ++lineLength;
        }
        field += word;
        lineLength += word.size();
    }
}

struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

QByteArray sha256(const QByteArray& data)
{
    // The buffer has room for the longest digest OpenSSL knows and is cut to the 32 bytes of
    // SHA-256 afterwards.
    QByteArray digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), std::size_t(data.size()), reinterpret_cast<unsigned char*>(digest.data()), &length,
                   EVP_sha256(), nullptr) != 1)
        return {};
    digest.resize(length);
    return digest;
}

// A passphrase is never asked for: a protected key is one that cannot be read.
int noPassphrase(char*, int, int, void*) { return 0; }

}

// The order here is the order in which the fields are signed and listed in "h=". A name the
// message does not hold is left out of both.
const QStringList& DkimSignedHeaderNames()
{
    static const QStringList names = {
        QStringLiteral("From"),         QStringLiteral("To"),           QStringLiteral("Subject"),
        QStringLiteral("Date"),         QStringLiteral("Message-ID"),   QStringLiteral("MIME-Version"),
        QStringLiteral("Content-Type"), QStringLiteral("Reply-To"),     QStringLiteral("List-Unsubscribe"),
        QStringLiteral("List-Unsubscribe-Post"), QStringLiteral("List-Id")};
    return names;
}

// Name in lower case, no blanks around the colon, folds undone: "Subject:  Hi \r\n\tthere" becomes
// "subject:Hi there" and CR LF. The verifier does the same, so refolding or respacing on the way
// does not break the signature.
QByteArray DkimRelaxedHeader(const QByteArray& field)
{
    const qsizetype colon = field.indexOf(':');
    if (colon < 0)
        return squeezeBlanks(field, true).toLower() + kLineEnd;
    const QByteArray name = squeezeBlanks(QByteArrayView(field).first(colon), true).toLower();
    return name + ':' + squeezeBlanks(QByteArrayView(field).sliced(colon + 1), true) + kLineEnd;
}

struct DkimBodyHash::Context {
    MdContext md{EVP_MD_CTX_new()};
};

DkimBodyHash::DkimBodyHash() : m_context(std::make_unique<Context>())
{
    EVP_DigestInit_ex(m_context->md.get(), EVP_sha256(), nullptr);
}

// Defaulted here because Context has to be a complete type where it is destroyed.
DkimBodyHash::~DkimBodyHash() = default;

void DkimBodyHash::digest(QByteArrayView bytes)
{
    if (!bytes.isEmpty())
        EVP_DigestUpdate(m_context->md.get(), bytes.data(), std::size_t(bytes.size()));
}

// Takes one line without its CR LF. Empty lines are counted rather than hashed, and the count is
// paid out before the next line with content; those still pending at the end of the body are thus
// left out, as the relaxed form demands.
void DkimBodyHash::line(QByteArrayView text)
{
    // In wire form a line starting with a dot carries one extra for SMTP, which the receiver
    // removes before verifying: "..x" is hashed as ".x".
    if (m_wireForm && text.startsWith('.'))
        text = text.sliced(1);
    // Most lines (base64 above all) hold no blank and go to the hash as they are.
    if (!text.isEmpty() && text.indexOf(' ') < 0 && text.indexOf('\t') < 0) {
        for (; m_emptyLines > 0; --m_emptyLines)
            digest(kLineEnd);
        digest(text);
        digest(kLineEnd);
        return;
    }
    const QByteArray relaxed = squeezeBlanks(text, false);
    // squeezeBlanks drops leading blanks; the relaxed body keeps one blank for them.
    const bool leadingBlank = !text.isEmpty() && isBlank(text.front()) && !relaxed.isEmpty();
    // A line of nothing but blanks ends up here too and counts as empty.
    if (relaxed.isEmpty()) {
        ++m_emptyLines;
        return;
    }
    for (; m_emptyLines > 0; --m_emptyLines)
        digest(kLineEnd);
    if (leadingBlank)
        digest(" ");
    digest(relaxed);
    digest(kLineEnd);
}

// Accepts the body cut at any point; an unfinished line is kept in m_partial. "ab\r" followed by
// "\ncd\r\n" gives the lines "ab" and "cd", the same as in one piece.
void DkimBodyHash::add(QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        // A CR LF split between two pieces: the CR waits in m_partial for its LF.
        if (m_partial.endsWith('\r') && bytes.front() == '\n') {
            m_partial.chop(1);
            line(m_partial);
            m_partial.clear();
            bytes = bytes.sliced(1);
            continue;
        }
        const qsizetype end = bytes.indexOf(kLineEnd);
        if (end < 0) {
            m_partial += bytes;
            return;
        }
        // A line lying wholly within the piece is hashed from the caller's bytes without a copy.
        if (m_partial.isEmpty()) {
            line(bytes.first(end));
        } else {
            m_partial += bytes.first(end);
            line(m_partial);
            m_partial.clear();
        }
        bytes = bytes.sliced(end + 2);
    }
}

// To be called once, after the last add, since it closes the digest. A body "a" followed by three
// CR LF has the same hash as "a" with one.
QByteArray DkimBodyHash::finish()
{
    // A last line without CR LF is a line all the same.
    if (!m_partial.isEmpty()) {
        line(m_partial);
        m_partial.clear();
    }
    QByteArray out(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->md.get(), reinterpret_cast<unsigned char*>(out.data()), &length);
    out.resize(length);
    return out;
}

// Hashes preamble, then header, content and trailer of each part, then closing. On false, failure
// holds the reason and the hash has taken in part of the body, so it must be discarded.
bool HashComposedBody(const ComposedMessage& message, DkimBodyHash& hash, QString& failure)
{
    hash.add(message.preamble);
    QByteArray piece;
    for (const MessagePart& part : message.parts) {
        hash.add(part.header);
        if (part.content == MessagePart::Content::Text) {
            hash.add(part.text);
            hash.add(part.trailer);
            continue;
        }
        const auto unreadable = [&](const QString& reason) {
            failure = PendingMessages::UnreadableAttachment + part.path + QStringLiteral(": ") + reason;
            return false;
        };
        // Existence is tested first because isFile() is false for a missing path as well, and the
        // two get different messages.
        const QFileInfo info(part.path);
        if (!info.exists())
            return unreadable(QStringLiteral("the file does not exist"));
        if (!info.isFile())
            return unreadable(QStringLiteral("it is no ordinary file"));
        QFile file(part.path);
        if (!file.open(QIODevice::ReadOnly))
            return unreadable(file.errorString());
        // The same pieces as sending reads, so that the encoded lines are the same bytes.
        qint64 remaining = file.size();
        // The size is taken once, after opening: bytes appended to the file later are not hashed,
        // and a file that shrinks gives a short read and fails.
        while (remaining > 0) {
            const qint64 size = std::min<qint64>(PieceBytes(part.encoding), remaining);
            piece.resize(size);
            if (file.read(piece.data(), size) != size)
                return unreadable(file.error() == QFile::NoError ? QStringLiteral("the file became shorter while it was read")
                                                                 : file.errorString());
            hash.add(EncodeFilePiece(part.encoding, piece));
            remaining -= size;
        }
        hash.add(part.trailer);
    }
    hash.add(message.closing);
    return true;
}

// The ed25519 flag is set once in load; the algorithm name, the public key's form and the way of
// signing all follow from it.
struct DkimKey::Key {
    struct Free {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, Free> pkey;
    bool ed25519 = false;
};

DkimKey::DkimKey() = default;
DkimKey::~DkimKey() = default;
DkimKey::DkimKey(DkimKey&&) noexcept = default;
DkimKey& DkimKey::operator=(DkimKey&&) noexcept = default;

// On failure the returned key is null and error says why. readableByOthers is set before the
// content is read, so it can be true even when loading fails.
DkimKey DkimKey::load(const QString& path, QString& error, bool& readableByOthers)
{
    DkimKey result;
    readableByOthers = false;
    const QString prefix = QStringLiteral("DKIM: cannot use the key file ") + path + QStringLiteral(": ");
    const QFileInfo info(path);
    if (!info.exists()) {
        error = prefix + QStringLiteral("the file does not exist");
        return result;
    }
    if (!info.isFile()) {
        error = prefix + QStringLiteral("it is no ordinary file");
        return result;
    }
    readableByOthers = (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) != 0;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = prefix + file.errorString();
        return result;
    }
    // A key file is a few kilobytes; anything far larger is not one.
    QByteArray pem = file.read(1 << 20);
    // The BIO reads straight from pem without copying it, so pem must stay unchanged until the BIO
    // is freed. Only then is the key text wiped, with OPENSSL_cleanse because the compiler may
    // drop an ordinary memset of a dying buffer.
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr) : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(pem.data(), std::size_t(pem.size()));
    if (!pkey) {
        error = prefix + QStringLiteral("it holds no private key in PEM form without a passphrase");
        return result;
    }
    auto key = std::make_unique<Key>();
    // Ownership passes at once, so that the refusals below free the key.
    key->pkey.reset(pkey);
    const int type = EVP_PKEY_get_base_id(pkey);
    if (type == EVP_PKEY_RSA) {
        if (EVP_PKEY_get_bits(pkey) < kMinimumRsaBits) {
            error = prefix + QStringLiteral("an RSA key must have at least 2048 bits");
            return result;
        }
    } else if (type == EVP_PKEY_ED25519) {
        key->ed25519 = true;
    } else {
        error = prefix + QStringLiteral("the key is neither RSA nor Ed25519");
        return result;
    }
    result.m_key = std::move(key);
    return result;
}

bool DkimKey::isNull() const { return !m_key; }

QString DkimKey::algorithm() const
{
    if (!m_key)
        return {};
    return m_key->ed25519 ? QStringLiteral("ed25519-sha256") : QStringLiteral("rsa-sha256");
}

// The base64 for the "p=" tag of the DNS record. For Ed25519 it is the bare 32-byte key, 44
// characters; for RSA the DER structure that names the algorithm as well.
QByteArray DkimKey::publicKeyRecordValue() const
{
    if (!m_key)
        return {};
    if (m_key->ed25519) {
        QByteArray raw(32, '\0');
        std::size_t length = std::size_t(raw.size());
        if (EVP_PKEY_get_raw_public_key(m_key->pkey.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1)
            return {};
        raw.resize(qsizetype(length));
        return raw.toBase64();
    }
    const int length = i2d_PUBKEY(m_key->pkey.get(), nullptr);
    if (length <= 0)
        return {};
    QByteArray der(length, '\0');
    // i2d_PUBKEY moves the pointer it is given past what it wrote, hence a separate one. The call
    // with null above only measured the length.
    auto* at = reinterpret_cast<unsigned char*>(der.data());
    i2d_PUBKEY(m_key->pkey.get(), &at);
    return der.toBase64();
}

QByteArray DkimKey::sign(const QByteArray& data, QString& error) const
{
    if (!m_key) {
        error = QStringLiteral("DKIM: no key");
        return {};
    }
    MdContext context(EVP_MD_CTX_new());
    // Ed25519 signs the SHA-256 of the data (ed25519-sha256); RSA hashes inside the signature.
    const QByteArray input = m_key->ed25519 ? sha256(data) : data;
    // The first EVP_DigestSign, without a buffer, gives the largest possible length; the second
    // signs and sets the actual one. Ed25519 must have a null digest and works only through this
    // one-shot call, not through update and final.
    std::size_t length = 0;
    if (!context
        || EVP_DigestSignInit(context.get(), nullptr, m_key->ed25519 ? nullptr : EVP_sha256(), nullptr,
                              m_key->pkey.get())
            != 1
        || EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.constData()),
                          std::size_t(input.size()))
            != 1) {
        error = QStringLiteral("DKIM: the signature could not be made");
        return {};
    }
    QByteArray signature(qsizetype(length), '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(input.constData()), std::size_t(input.size()))
        != 1) {
        error = QStringLiteral("DKIM: the signature could not be made");
        return {};
    }
    signature.resize(qsizetype(length));
    return signature;
}

// Returns the complete field with its CR LF, ready to stand before the header block, or an empty
// array with error set.
QByteArray DkimSignatureField(const QByteArray& headerBlock, const QByteArray& bodyHash, const QString& domain,
                              const QString& selector, const DkimKey& key, QString& error)
{
    const QVector<QByteArray> fields = headerFields(headerBlock);
    QByteArray signedData;
    QList<QByteArray> names;
    for (const QString& wanted : DkimSignedHeaderNames()) {
        const QByteArray lower = wanted.toLatin1().toLower();
        // A field that occurs more than once is signed from the last one up (none of ours do).
        for (qsizetype i = fields.size() - 1; i >= 0; --i) {
            if (fieldName(fields.at(i)) != lower)
                continue;
            // Data and name are appended together, because the verifier hashes the fields in the
            // order "h=" lists them.
            signedData += DkimRelaxedHeader(fields.at(i));
            names.append(wanted.toLatin1());
            break;
        }
    }

    QByteArray field = QByteArrayLiteral("DKIM-Signature:");
    qsizetype lineLength = field.size();
    appendFolded(field, lineLength,
                 {QByteArrayLiteral("v=1;"), "a=" + key.algorithm().toLatin1() + ';', QByteArrayLiteral("c=relaxed/relaxed;"),
                  "d=" + domain.toUtf8() + ';', "s=" + selector.toUtf8() + ';'});
    QList<QByteArray> hWords;
    // Three names become the words "h=From:", "To:" and "Subject;".
    for (qsizetype i = 0; i < names.size(); ++i)
        hWords.append((i == 0 ? QByteArrayLiteral("h=") : QByteArray()) + names.at(i) + (i + 1 < names.size() ? ":" : ";"));
    // The header names fold after a colon: a blank there is allowed inside the tag's value.
    appendFolded(field, lineLength, hWords);
    // "b=" has to come last, since the signature is appended directly to it. The verifier empties
    // that tag before hashing, so the folds added below do not affect the result.
    appendFolded(field, lineLength, {"bh=" + bodyHash.toBase64() + ';', QByteArrayLiteral("b=")});

    // The field is signed with "b=" empty and without its CR LF.
    QByteArray toSign = DkimRelaxedHeader(field);
    toSign.chop(kLineEnd.size());
    const QByteArray signature = key.sign(signedData + toSign, error);
    if (signature.isEmpty())
        return {};
    const QByteArray encoded = signature.toBase64();
    for (qsizetype at = 0; at < encoded.size();) {
        // With fewer than 16 characters left, a full line included, a new line is started, so
        // every pass makes progress. If "bh=" began a line, "b=" ends at 52: of the 344 characters
        // of a 2048-bit RSA signature 24 go there, then 75 to a line.
        if (kFoldWidth - lineLength < 16) {
            field += "\r\n\t";
            lineLength = 1;
        }
        const qsizetype take = std::min(kFoldWidth - lineLength, encoded.size() - at);
        field += encoded.mid(at, take);
        lineLength += take;
        at += take;
    }
    return field + kLineEnd;
}
