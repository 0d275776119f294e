#pragma once

#include <QString>

// The inputs a send run cannot start without. The window and vandoro-send check them in this
// order and name the first one missing in the same words.
enum class RequiredField { Server, SenderName, SenderAddress, AddressList, Subject, MessageFile };

inline constexpr RequiredField kRequiredFields[] = {
    RequiredField::Server,      RequiredField::SenderName, RequiredField::SenderAddress,
    RequiredField::AddressList, RequiredField::Subject,    RequiredField::MessageFile,
};

// "Devi inserire un server SMTP" and its kin.
QString MissingFieldText(RequiredField field);
