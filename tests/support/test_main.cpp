#include "platform/DnsConfiguration.h"

#include <gtest/gtest.h>

#ifdef VANDORO_TEST_GUI
#include <QApplication>
#endif
#include <QCoreApplication>
#include <memory>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The engine must run without widgets, so only the window's tests get a QApplication.
#ifdef VANDORO_TEST_GUI
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    // No test asks the machine's own DNS servers: a test that wants a server names its own.
    DnsConfiguration::setResolverFile(QStringLiteral("/dev/null"));
    return RUN_ALL_TESTS();
}
