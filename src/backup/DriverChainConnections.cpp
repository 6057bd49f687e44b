#include "backup/DriverChainConnections.h"

#include "backup/ConnectionText.h"

namespace {

// helperFailure: why the helper could not be asked, when it could not.
Failure noDriverFound(const QString& helperFailure)
{
    QString description = QStringLiteral(
        "Kein Access-ODBC-Treiber gefunden. Weder „Microsoft Access Driver (*.mdb)“ noch "
        "„Microsoft Access Driver (*.mdb, *.accdb)“ ist ");
#ifdef _WIN32
    description += QStringLiteral(
        "als 64-Bit- oder als 32-Bit-Treiber verfügbar. Bitte installieren Sie die „Microsoft Access Database Engine“ (Access Runtime), die "
        "Microsoft kostenlos zum Herunterladen anbietet.");
#else
    description += QStringLiteral(
        "verfügbar. Bitte installieren Sie den ODBC-Treiber der MDB Tools (Paket „odbc-mdbtools“) und "
        "melden Sie ihn unter dem Namen „Microsoft Access Driver (*.mdb)“ an.");
#endif
    if (!helperFailure.isEmpty())
        description += QLatin1Char(' ') + helperFailure;
    return {-2147467259, description}; // E_FAIL
}

} // namespace

DriverChainConnections::DriverChainConnections(DriverConnections& inProcess,
                                               DriverConnections& helper)
    : m_inProcess(inProcess), m_helper(helper)
{
}

DriverChainConnections::~DriverChainConnections()
{
    if (m_helperCreated)
        m_helper.release();
}

MaybeFailure DriverChainConnections::create()
{
    if (m_helperCreated) {
        m_helper.release();
        m_helperCreated = false;
    }
    m_used = nullptr;
    return m_inProcess.create();
}

MaybeFailure DriverChainConnections::open(const QString& connectionText)
{
    m_used = &m_inProcess;
    MaybeFailure failure = m_inProcess.open(connectionText);
    if (!failure || !m_inProcess.openFoundNoDriver())
        return failure;

    QString newer = withNewerAccessDriver(connectionText);
    if (!newer.isEmpty()) {
        failure = m_inProcess.open(newer);
        wipe(newer);
        if (!failure || !m_inProcess.openFoundNoDriver())
            return failure;
    }

    if (!m_helperCreated) {
        if (const MaybeFailure helperFailure = m_helper.create())
            return noDriverFound(helperFailure->description);
        m_helperCreated = true;
    }
    m_used = &m_helper;
    failure = m_helper.open(connectionText);
    if (failure && m_helper.openFoundNoDriver())
        return noDriverFound(QString());
    return failure;
}

MaybeFailure DriverChainConnections::close()
{
    return (m_used ? *m_used : m_inProcess).close();
}

MaybeFailure DriverChainConnections::release()
{
    m_used = nullptr;
    MaybeFailure failure = m_inProcess.release();
    if (m_helperCreated) {
        m_helperCreated = false;
        const MaybeFailure helperFailure = m_helper.release();
        if (!failure)
            failure = helperFailure;
    }
    return failure;
}
