#include "platform/PublicSuffix.h"

#include <QStringList>

#include <libpsl.h>

namespace PublicSuffix {

namespace {

// The list is loaded once and kept for the program's life.
const psl_ctx_t* context()
{
    static const psl_ctx_t* const loaded = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return loaded;
}

}

bool endsInKnownSuffix(const QString& name)
{
    const psl_ctx_t* psl = context();
    if (!psl || name.isEmpty())
        return false;
    const QByteArray lowered = name.toLower().toUtf8();
    if (lowered.contains('\0'))
        return false;
    const char* suffix = psl_unregistrable_domain(psl, lowered.constData());
    // The suffix must leave a label before it, and be one the list holds.
    if (!suffix || suffix == lowered.constData() || suffix[-1] != '.' || suffix - 1 == lowered.constData())
        return false;
    return psl_is_public_suffix2(psl, suffix, PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

QString registrableDomain(const QString& name)
{
    const psl_ctx_t* psl = context();
    if (!psl || name.isEmpty())
        return {};
    const QByteArray lowered = name.toLower().toUtf8();
    if (lowered.contains('\0'))
        return {};
    const char* registrable = psl_registrable_domain(psl, lowered.constData());
    if (!registrable)
        return {};
    // The same number of labels from the end of the name, in the caller's letter case.
    const qsizetype labels = QByteArray(registrable).count('.') + 1;
    const QStringList parts = name.split(u'.');
    if (labels > parts.size())
        return {};
    return parts.sliced(parts.size() - labels).join(u'.');
}

}
