#include "tlsfiles.h"

#include <QtCore/QFile>

#if QT_CONFIG(ssl)
#  include <QtCore/QLibrary>
#  include <QtCore/QPair>
#  include <QtNetwork/QSslSocket>

#  include <type_traits>
#endif

namespace {
#if QT_CONFIG(ssl)
// The few libcrypto functions that check a key against a certificate, with
// their OpenSSL types left opaque.
struct KeyCheckFunctions
{
    void* (*bioNewMemBuf)(const void* data, int size) = nullptr;
    void* (*readX509)(void* bio, void* x509, void* passwordCallback, void* user) = nullptr;
    void* (*readPrivateKey)(void* bio, void* key, void* passwordCallback, void* user) = nullptr;
    int (*checkPrivateKey)(const void* x509, const void* key) = nullptr;
    void (*keyFree)(void* key) = nullptr;
    void (*x509Free)(void* x509) = nullptr;
    int (*bioFree)(void* bio) = nullptr;
    void (*clearErrors)() = nullptr;
};

// The library does not link OpenSSL: Qt loads it (at run time on Windows,
// as a dependency of QtNetwork on Debian), and the check takes its functions
// from the same libcrypto.
const KeyCheckFunctions* keyCheckFunctions()
{
    static const KeyCheckFunctions* const functions = []() -> const KeyCheckFunctions* {
#  ifdef Q_OS_WIN
        const QList<QPair<QString, QString>> names{{QStringLiteral("libcrypto-3-x64"), QString()},
                                                  {QStringLiteral("libcrypto-1_1-x64"), QString()}};
#  else
        const QList<QPair<QString, QString>> names{{QStringLiteral("crypto"), QStringLiteral("3")},
                                                  {QStringLiteral("crypto"), QStringLiteral("1.1")}};
#  endif
        for (const auto& name : names) {
            // Never unloaded: Qt holds the same library for the process's life.
            QLibrary library(name.first, name.second);
            if (!library.load())
                continue;
            static KeyCheckFunctions f;
            const auto resolve = [&library](auto& function, const char* symbol) {
                function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(library.resolve(symbol));
                return function != nullptr;
            };
            if (resolve(f.bioNewMemBuf, "BIO_new_mem_buf") && resolve(f.readX509, "PEM_read_bio_X509")
                && resolve(f.readPrivateKey, "PEM_read_bio_PrivateKey")
                && resolve(f.checkPrivateKey, "X509_check_private_key") && resolve(f.keyFree, "EVP_PKEY_free")
                && resolve(f.x509Free, "X509_free") && resolve(f.bioFree, "BIO_free")
                && resolve(f.clearErrors, "ERR_clear_error"))
                return &f;
        }
        return nullptr;
    }();
    return functions;
}

enum class KeyCheck { Belongs, DoesNotBelong, CannotCheck };

// Qt cannot tell whether a private key belongs to a certificate; without the
// check a wrong pair would only show when the first handshake fails.
KeyCheck checkKey(const QSslCertificate& certificate, const QByteArray& keyPem)
{
    const KeyCheckFunctions* f = keyCheckFunctions();
    if (!f)
        return KeyCheck::CannotCheck;
    const QByteArray certPem = certificate.toPem();
    void* certBio = f->bioNewMemBuf(certPem.constData(), certPem.size());
    void* keyBio = f->bioNewMemBuf(keyPem.constData(), keyPem.size());
    void* x509 = certBio ? f->readX509(certBio, nullptr, nullptr, nullptr) : nullptr;
    void* key = keyBio ? f->readPrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    const bool belongs = x509 && key && f->checkPrivateKey(x509, key) == 1;
    if (key)
        f->keyFree(key);
    if (x509)
        f->x509Free(x509);
    if (keyBio)
        f->bioFree(keyBio);
    if (certBio)
        f->bioFree(certBio);
    // What failed to parse stays out of the error queue Qt reads from.
    f->clearErrors();
    return belongs ? KeyCheck::Belongs : KeyCheck::DoesNotBelong;
}
#endif
}

namespace TlsFiles {

bool isAvailable(QString* why)
{
#if QT_CONFIG(ssl)
    if (QSslSocket::supportsSsl())
        return true;
    *why = QStringLiteral("TLS is not available: Qt could not load OpenSSL (built against %1)")
               .arg(QSslSocket::sslLibraryBuildVersionString());
    return false;
#else
    *why = QStringLiteral("TLS is not available: this build of Qt has no TLS support");
    return false;
#endif
}

#if QT_CONFIG(ssl)
bool read(const QString& certPath, const QString& keyPath, QList<QSslCertificate>* chainOut, QSslKey* keyOut,
          QString* error)
{
    if (!isAvailable(error))
        return false;
    if (certPath.isEmpty() || keyPath.isEmpty()) {
        *error = QStringLiteral("\"tls\" needs both \"cert\" and \"key\"");
        return false;
    }
    QFile certFile(certPath);
    if (!certFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("could not read the TLS certificate %1: %2").arg(certPath, certFile.errorString());
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        *error = QStringLiteral("the TLS certificate %1 holds no PEM certificate").arg(certPath);
        return false;
    }
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("could not read the TLS key %1: %2").arg(keyPath, keyFile.errorString());
        return false;
    }
    const QByteArray keyPem = keyFile.readAll();
    QSslKey key(keyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull()) {
        *error = QStringLiteral("the TLS key %1 holds no unencrypted PEM private key (EC or RSA)").arg(keyPath);
        return false;
    }
    switch (checkKey(chain.first(), keyPem)) {
    case KeyCheck::Belongs:
        break;
    case KeyCheck::DoesNotBelong:
        *error = QStringLiteral("the TLS key %1 does not belong to the certificate %2").arg(keyPath, certPath);
        return false;
    case KeyCheck::CannotCheck:
        *error = QStringLiteral("libcrypto could not be loaded to check that the TLS key %1 belongs to the "
                                "certificate %2").arg(keyPath, certPath);
        return false;
    }
    *chainOut = chain;
    *keyOut = key;
    return true;
}
#endif

bool check(const QString& certPath, const QString& keyPath, QString* error)
{
#if QT_CONFIG(ssl)
    QList<QSslCertificate> chain;
    QSslKey key;
    return read(certPath, keyPath, &chain, &key, error);
#else
    Q_UNUSED(certPath)
    Q_UNUSED(keyPath)
    return isAvailable(error);
#endif
}

}
