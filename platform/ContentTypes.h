#pragma once

#include <QString>

// The content type this system records for a file name extension (".gif", with its "."),
// matched by name only; empty text when it records none.
QString ContentTypeForExtension(const QString& extension);
