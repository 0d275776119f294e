#include "engine/DkimSigner.h"
#include "engine/clsSendMail.h"

#include <QDateTime>
#include <QFileInfo>

// The engine's DKIM settings and the signing of each message. Only the key file's path is a
// setting: the key itself stays in memory, and no message names more than the path.

struct clsSendMail::LoadedDkimKey {
    QString path;
    QDateTime modified;
    DkimKey key;
};

QString clsSendMail::DKIMDomain() const { return m_DKIMDomain; }
void clsSendMail::setDKIMDomain(const QString& NewValue)
{
    m_DKIMDomain = NewValue.trimmed();
    SavePersistentSetting(QStringLiteral("DKIMDomain"), m_DKIMDomain);
}

QString clsSendMail::DKIMSelector() const { return m_DKIMSelector; }
void clsSendMail::setDKIMSelector(const QString& NewValue)
{
    m_DKIMSelector = NewValue.trimmed();
    SavePersistentSetting(QStringLiteral("DKIMSelector"), m_DKIMSelector);
}

QString clsSendMail::DKIMKeyFile() const { return m_DKIMKeyFile; }
void clsSendMail::setDKIMKeyFile(const QString& NewValue)
{
    // Kept absolute, like the CA file, so that the setting names the same file from any folder.
    const QString trimmed = NewValue.trimmed();
    m_DKIMKeyFile = trimmed.isEmpty() ? QString() : QFileInfo(trimmed).absoluteFilePath();
    SavePersistentSetting(QStringLiteral("DKIMKeyFile"), m_DKIMKeyFile);
    m_dkimKey.reset();
}

bool clsSendMail::DkimConfigured() const
{
    return !m_DKIMDomain.isEmpty() || !m_DKIMSelector.isEmpty() || !m_DKIMKeyFile.isEmpty();
}

bool clsSendMail::PrepareDkimKey()
{
    if (!DkimConfigured())
        return true;
    const auto refuse = [this](const QString& reason) {
        MarkPermanentFailure();
        AddError(reason);
        AbortWithErrors();
        return false;
    };
    // Half a configuration would send unsigned mail the user believes signed.
    if (m_DKIMDomain.isEmpty() || m_DKIMSelector.isEmpty() || m_DKIMKeyFile.isEmpty())
        return refuse(QStringLiteral("DKIM signing needs a domain, a selector and a key file"));

    const QDateTime modified = QFileInfo(m_DKIMKeyFile).lastModified();
    if (m_dkimKey && m_dkimKey->path == m_DKIMKeyFile && m_dkimKey->modified == modified)
        return true;
    m_dkimKey.reset();
    QString error;
    bool readableByOthers = false;
    DkimKey key = DkimKey::load(m_DKIMKeyFile, error, readableByOthers);
    if (key.isNull())
        return refuse(error);
    if (readableByOthers)
        emit Status(QStringLiteral("Warning: the DKIM key file ") + m_DKIMKeyFile
                    + QStringLiteral(" can be read by other users; make it readable by its owner only (chmod 600)"));
    m_dkimKey = std::make_shared<LoadedDkimKey>(LoadedDkimKey{m_DKIMKeyFile, modified, std::move(key)});
    return true;
}

bool clsSendMail::SignMessage(ComposedMessage& message)
{
    if (!m_dkimKey)
        return FailMessageData(QStringLiteral("DKIM: the key has not been read"));
    emit Status(QStringLiteral("Signing Message..."));
    DkimBodyHash hash;
    QString failure;
    if (!HashComposedBody(message, hash, failure))
        return FailMessageData(failure);
    const QByteArray field =
        DkimSignatureField(message.header, hash.finish(), m_DKIMDomain, m_DKIMSelector, m_dkimKey->key, failure);
    if (field.isEmpty())
        return FailMessageData(failure);
    message.header.prepend(field);
    return true;
}
