/*
 * Passes each open along a chain of two connections and remembers where it ended. m_used names the
 * connection the last open reached, which close and openUnansweredAfter then follow. The helper is
 * created only when an open needs it, and m_helperCreated records that it still has to be
 * released.
 */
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

DriverChainConnections::DriverChainConnections(DriverConnections& ownBitness,
                                               DriverConnections& helper32)
    : m_ownBitness(ownBitness), m_helper32(helper32)
{
}

// Only the helper is released here, because open created it unasked; releasing m_ownBitness is
// left to whoever called create.
DriverChainConnections::~DriverChainConnections()
{
    if (m_helperCreated)
        m_helper32.release();
}

MaybeFailure DriverChainConnections::create()
{
    // A helper left from an earlier round goes first, so the new round starts with m_ownBitness
    // alone.
    if (m_helperCreated) {
        m_helper32.release();
        m_helperCreated = false;
    }
    m_used = nullptr;
    return m_ownBitness.create();
}

MaybeFailure DriverChainConnections::open(const QString& connectionText)
{
    // Set before the attempt, so that a failed open can still be asked whether it went unanswered.
    m_used = &m_ownBitness;
    MaybeFailure failure = m_ownBitness.open(connectionText);
    // A wrong password, for example, returns here with its own message, and no other driver is
    // tried.
    if (!failure || !m_ownBitness.openFoundNoDriver())
        return failure;

    QString newer = withNewerAccessDriver(connectionText);
    if (!newer.isEmpty()) {
        failure = m_ownBitness.open(newer);
        wipe(newer);
        if (!failure || !m_ownBitness.openFoundNoDriver())
            return failure;
    }

    // A helper created by an earlier open is used again. If creation fails the flag stays false,
    // so the next open tries once more.
    if (!m_helperCreated) {
        if (const MaybeFailure helperFailure = m_helper32.create())
            return noDriverFound(helperFailure->description);
        m_helperCreated = true;
    }
    m_used = &m_helper32;
    failure = m_helper32.open(connectionText);
    if (failure && m_helper32.openFoundNoDriver())
        return noDriverFound(QString());
    return failure;
}

std::optional<std::chrono::milliseconds> DriverChainConnections::openUnansweredAfter() const
{
    return m_used ? m_used->openUnansweredAfter() : std::nullopt;
}

MaybeFailure DriverChainConnections::close()
{
    // Before any open, m_used is null and m_ownBitness answers.
    return (m_used ? *m_used : m_ownBitness).close();
}

MaybeFailure DriverChainConnections::release()
{
    m_used = nullptr;
    MaybeFailure failure = m_ownBitness.release();
    if (m_helperCreated) {
        // Cleared before the call, so a failed release is not repeated by the destructor. Both
        // connections are released even if the first fails, and the first failure is the one
        // reported.
        m_helperCreated = false;
        const MaybeFailure helperFailure = m_helper32.release();
        if (!failure)
            failure = helperFailure;
    }
    return failure;
}

// m_chain keeps references to the two connections and is declared after them, so it is destroyed
// first and its destructor can still release m_helper32.
ProgramDriverChain::ProgramDriverChain(const QString& folder)
    : m_ownBitness(folder, HelperConnections::ownBitnessProgram()),
      m_helper32(folder, HelperConnections::helper32Program()),
      m_chain(m_ownBitness, m_helper32)
{
}
