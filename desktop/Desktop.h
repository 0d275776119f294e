#pragma once

#include <QString>

// Opens a file with the program the desktop associates with its type.
class Desktop {
public:
    virtual ~Desktop() = default;
    virtual bool openFile(const QString& path) = 0;
};

class QtDesktop : public Desktop {
public:
    bool openFile(const QString& path) override;
};
