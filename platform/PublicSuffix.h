#pragma once

#include <QString>

// Domains as the system's public-suffix list sees them.
namespace PublicSuffix {

// The registrable domain of a name: its public suffix and the one label before it
// (example.co.uk for mail.example.co.uk). Empty text when the name is itself a public suffix,
// is not a domain, or the list cannot be read.
QString registrableDomain(const QString& name);

// Whether the name ends in a suffix that the list names (not only the list's catch-all rule
// for unknown endings) and has at least one label before it: negozio.shop, esempio.co.uk.
bool endsInKnownSuffix(const QString& name);

}
