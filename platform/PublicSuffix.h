#pragma once

#include <QString>

// Domains as the system's public-suffix list sees them.
namespace PublicSuffix {

// The registrable domain of a name: its public suffix and the one label before it
// (example.co.uk for mail.example.co.uk). Empty text when the name is itself a public suffix,
// is not a domain, or the list cannot be read.
QString registrableDomain(const QString& name);

}
