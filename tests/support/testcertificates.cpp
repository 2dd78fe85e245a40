/*
 * Finds the certificate files in a directory fixed at build time and checks that they are there.
 * Despite its name, create() makes nothing; it stops at the first file missing and names it in the
 * error, so the error pointer must not be null.
 */
#include "testcertificates.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

namespace {

// Set by tests/CMakeLists.txt: where the fixture leaves the files, empty
// when the build machine had no openssl program.
QString directory()
{
    return QStringLiteral(ZQ_TEST_CERTIFICATES_DIR);
}

} // namespace

QString TestCertificates::openssl()
{
    return QStandardPaths::findExecutable(QStringLiteral("openssl"));
}

QString TestCertificates::path(const QString& name) const
{
    return QDir(directory()).filePath(name);
}

bool TestCertificates::create(QString* error)
{
    if (directory().isEmpty()) {
        *error = QStringLiteral("the build found no openssl program to make the test certificates with");
        return false;
    }
    // missingFile() is not in this list, since its absence is no failure.
    for (const QString& file : {caFile(), otherCaFile(), certFile(), keyFile(), otherKeyFile(), garbageFile()}) {
        if (!QFileInfo(file).isFile()) {
            *error = QStringLiteral("%1 is missing: the certificates are made by CTest's test_certificates "
                                    "fixture (ctest -R test_certificates)")
                         .arg(QDir::toNativeSeparators(file));
            return false;
        }
    }
    return true;
}
