/*
 * Runs the script on the first call to shared() and keeps its folder until the program ends, so
 * every caller gets the same files.
 */
#include "TestCertificates.h"

#include <QProcess>

const TestCertificates& TestCertificates::shared()
{
    static const TestCertificates certificates;
    return certificates;
}

TestCertificates::TestCertificates()
{
    QProcess process;
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral(VANDORO_SUPPORT_DIR "/make_test_certs.sh"), m_dir.path()});
    // A script that fails still finishes, so its exit code is checked as well.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = QStringLiteral("making the test certificates failed: ")
            + QString::fromLocal8Bit(process.readAllStandardError()) + process.errorString();
        return;
    }
    m_ok = true;
}
