/*
 * Picks a language for Qt's own texts from the system locale and installs the matching translator,
 * with Italian as the choice when the system names no real language.
 */
#include "app/QtTranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

QLocale QtTextsLocale(const QLocale& system)
{
    // uiLanguages() of the system locale follows LANGUAGE, LC_MESSAGES and LANG, the variables
    // that choose the language of messages.
    const QStringList languages = system.uiLanguages();
    // The list runs from the most to the least preferred, so "de-DE" before "en-US" gives German;
    // with an empty list the locale itself decides.
    const QLocale wanted = languages.isEmpty() ? system : QLocale(languages.constFirst());
    switch (wanted.language()) {
    case QLocale::AnyLanguage:
    case QLocale::C:
    case QLocale::Italian:
        return QLocale(QLocale::Italian, QLocale::Italy);
    default:
        return wanted;
    }
}

QTranslator* InstallQtTranslation(const QLocale& system)
{
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QtTextsLocale(system), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return nullptr;
    }
    QCoreApplication::installTranslator(translator);
    return translator;
}
