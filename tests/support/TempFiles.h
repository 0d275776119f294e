#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Files a test writes for the code under test to read.

// Writes the bytes to a file of this name in the folder and gives its path.
inline QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

// Writes the bytes to the path, replacing what was there; a file that cannot be written fails
// the test.
inline void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// Bytes of every value in a fixed pattern: the same size and seed give the same bytes.
inline QByteArray sample(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Unsigned, so that large samples wrap instead of overflowing; the bytes are the same.
    for (unsigned i = 0; i < unsigned(size); ++i)
        bytes[i] = static_cast<char>((i * 131u + unsigned(seed) * 7u + (i >> 3)) & 0xFFu);
    return bytes;
}
