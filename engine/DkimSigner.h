#pragma once

#include "engine/MessageComposer.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>

// DKIM signatures (relaxed/relaxed canonicalisation, rsa-sha256 or ed25519-sha256) over a
// composed message. The canonicalisation is ours, so that the body is hashed as it streams;
// the digests and signatures are OpenSSL's.

// The headers signed, in this order, each only when the message holds it.
const QStringList& DkimSignedHeaderNames();

// One header field ("Name: value", folded or not, with or without its final CR LF) in the
// relaxed form: the name in lower case, the value unfolded, runs of blanks made one, blanks
// around the colon and at the end dropped, then CR LF.
QByteArray DkimRelaxedHeader(const QByteArray& field);

// The body's SHA-256 in the relaxed form, fed in pieces of any size. The bytes fed are the
// wire form: a line that begins with "." has had a second "." put before it, which the server
// removes; the hash is over what the server keeps.
class DkimBodyHash {
public:
    DkimBodyHash();
    ~DkimBodyHash();
    DkimBodyHash(const DkimBodyHash&) = delete;
    DkimBodyHash& operator=(const DkimBodyHash&) = delete;

    // wireForm false: the bytes are the body as received, with no dot added.
    void setWireForm(bool wireForm) { m_wireForm = wireForm; }
    void add(QByteArrayView bytes);
    // The digest (32 bytes); add no more after it.
    QByteArray finish();

private:
    void line(QByteArrayView text);
    void digest(QByteArrayView bytes);

    struct Context;
    std::unique_ptr<Context> m_context;
    bool m_wireForm = true;
    QByteArray m_partial;
    // Empty lines seen and not yet hashed: only a later line that is not empty lets them count.
    qsizetype m_emptyLines = 0;
};

// Feeds the composed message's body (preamble, parts with their files encoded as they go out,
// closing) to the hash. Each attached file is read piece by piece, as sending reads it; false
// with failure set when a file cannot be read whole.
bool HashComposedBody(const ComposedMessage& message, DkimBodyHash& hash, QString& failure);

// A private key for signing, read from a PEM file.
class DkimKey {
public:
    DkimKey();
    ~DkimKey();
    DkimKey(DkimKey&&) noexcept;
    DkimKey& operator=(DkimKey&&) noexcept;

    // Reads the key. On failure the key is empty and error says why (the key's bytes never
    // appear in it). readableByOthers tells whether the file's permissions let group or
    // others read it.
    static DkimKey load(const QString& path, QString& error, bool& readableByOthers);
    bool isNull() const;
    // "rsa-sha256" or "ed25519-sha256".
    QString algorithm() const;
    // The public half as a DNS record's "p=" value: base64 of the SubjectPublicKeyInfo for RSA,
    // of the 32 raw bytes for Ed25519.
    QByteArray publicKeyRecordValue() const;
    // The signature of data: RSA PKCS#1 v1.5 over its SHA-256, or Ed25519 over its SHA-256.
    QByteArray sign(const QByteArray& data, QString& error) const;

private:
    struct Key;
    std::unique_ptr<Key> m_key;
};

// The DKIM-Signature field (with its CR LF) for a header block (the composer's, ending with its
// empty line or not) and the body hash: signs the headers of DkimSignedHeaderNames that occur.
// Empty with error set when signing fails.
QByteArray DkimSignatureField(const QByteArray& headerBlock, const QByteArray& bodyHash, const QString& domain,
                              const QString& selector, const DkimKey& key, QString& error);
