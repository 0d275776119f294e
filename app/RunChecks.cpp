/*
 * Gives each required field the Italian sentence that asks the user for it.
 */
#include "app/RunChecks.h"

QString MissingFieldText(RequiredField field)
{
    // With no default label, -Wswitch can point at a new field left without a text; a value
    // outside the enum ends in an empty string.
    switch (field) {
    case RequiredField::Server:
        return QStringLiteral("Devi inserire un server SMTP");
    case RequiredField::SenderName:
        return QStringLiteral("Devi inserire il nome del mittente");
    case RequiredField::SenderAddress:
        return QStringLiteral("Devi inserire l'indirizzo mail del mittente");
    case RequiredField::AddressList:
        return QStringLiteral("Devi selezionare una lista di indirizzi");
    case RequiredField::Subject:
        return QStringLiteral("Devi inserire l'oggetto della mail");
    case RequiredField::MessageFile:
        return QStringLiteral("Devi selezionare il testo della mail");
    }
    return {};
}
