#include "engine/AddressValidation.h"

bool IsValidEmailAddress(const QString& AddressString) { return AddressString.count(u'@') == 1; }
bool IsValidDomain(const QString& domain) { return domain.contains(u'.'); }
bool IsValidIPAddress(const QString& text) { return text.count(u'.') == 3; }
