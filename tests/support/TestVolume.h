#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#ifndef _WIN32
#include <csignal>
#include <unistd.h>
#endif

// A file system of its own for a test, mounted at a folder inside the test's temporary folder:
// tmpfs, ext4 on a loop device, or FAT32 through fusefat (no hard links, no unnamed files, no
// sizes). Mounting needs root, as CI runs the tests, and the tools scripts/setup installs;
// elsewhere skipReason() says what is missing. A FAT32 volume can be frozen (its FUSE process
// stopped): every access to it then hangs in the system, as one to a network folder that has
// gone away does.
class TestVolume {
public:
    enum class Kind { Tmpfs, Ext4, Fat32 };

    TestVolume(Kind kind, QString mountPoint, qint64 bytes)
        : m_kind(kind), m_mountPoint(std::move(mountPoint)), m_image(m_mountPoint + ".img")
    {
#ifdef _WIN32
        m_skipReason = QStringLiteral("Windows mounts no test volumes.");
#else
        if (::geteuid() != 0) {
            m_skipReason = QStringLiteral("Mounting a test volume needs root (CI runs as root).");
            return;
        }
        QDir().mkpath(m_mountPoint);
        const QString size = QString::number(bytes);
        switch (m_kind) {
        case Kind::Tmpfs:
            m_skipReason = run("mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", m_mountPoint});
            break;
        case Kind::Ext4:
            m_skipReason = run("truncate", {"-s", size, m_image});
            if (m_skipReason.isEmpty())
                m_skipReason = run("mkfs.ext4", {"-q", "-F", m_image});
            if (m_skipReason.isEmpty())
                m_skipReason = run("mount", {"-o", "loop", m_image, m_mountPoint});
            break;
        case Kind::Fat32:
            m_skipReason = run("truncate", {"-s", size, m_image});
            if (m_skipReason.isEmpty())
                m_skipReason = run("mkfs.fat", {"-F", "32", m_image});
            if (m_skipReason.isEmpty())
                m_skipReason = startFuse();
            break;
        }
        m_mounted = m_skipReason.isEmpty();
#endif
    }

    ~TestVolume()
    {
        resume();
        unmount();
    }
    TestVolume(const TestVolume&) = delete;
    TestVolume& operator=(const TestVolume&) = delete;

    QString skipReason() const { return m_skipReason; }
    QString path() const { return m_mountPoint; }

    // Takes the volume away, as a USB disk pulled out; the folder it was mounted on goes too.
    bool unmount()
    {
        if (!m_mounted)
            return true;
        bool done = false;
        if (m_kind == Kind::Fat32) {
            done = run("fusermount", {"-u", m_mountPoint}).isEmpty();
            if (done && m_fuse.state() != QProcess::NotRunning)
                m_fuse.waitForFinished(10000);
        } else {
            done = run("umount", {m_mountPoint}).isEmpty();
        }
        m_mounted = !done;
        if (done)
            QDir().rmdir(m_mountPoint);
        return done;
    }

    // Plugs it in again, with what it held.
    bool mountAgain()
    {
        if (m_mounted)
            return true;
        QDir().mkpath(m_mountPoint);
        QString failure;
        switch (m_kind) {
        case Kind::Tmpfs:
            return false; // a tmpfs keeps nothing once unmounted
        case Kind::Ext4:
            failure = run("mount", {"-o", "loop", m_image, m_mountPoint});
            break;
        case Kind::Fat32:
            failure = startFuse();
            break;
        }
        m_mounted = failure.isEmpty();
        return m_mounted;
    }

    bool remountReadOnly() { return remount(QStringLiteral("remount,ro")); }
    bool remountReadWrite() { return remount(QStringLiteral("remount,rw")); }

    // FAT32 only: every access hangs until resume().
    bool freeze()
    {
#ifndef _WIN32
        if (m_kind == Kind::Fat32 && m_fuse.state() == QProcess::Running &&
            ::kill(static_cast<pid_t>(m_fuse.processId()), SIGSTOP) == 0) {
            m_frozen = true;
            return true;
        }
#endif
        return false;
    }
    void resume()
    {
#ifndef _WIN32
        if (m_frozen)
            ::kill(static_cast<pid_t>(m_fuse.processId()), SIGCONT);
#endif
        m_frozen = false;
    }

private:
    bool remount(const QString& options)
    {
        return m_mounted && m_kind != Kind::Fat32 &&
               run("mount", {"-o", options, m_mountPoint}).isEmpty();
    }

    // Empty on success, otherwise what failed.
    static QString run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForFinished(60000))
            return program + QStringLiteral(" could not run: ") + process.errorString();
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) +
                   QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll());
        return {};
    }

    QString startFuse()
    {
        m_fuse.setProcessChannelMode(QProcess::MergedChannels);
        // Its chatter is of no interest, but a full pipe would stop it.
        m_fuse.setStandardOutputFile(QProcess::nullDevice());
        m_fuse.start(QStringLiteral("fusefat"),
                     {QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("rw+"), m_image,
                      m_mountPoint});
        if (!m_fuse.waitForStarted(10000))
            return QStringLiteral("fusefat could not start: ") + m_fuse.errorString();
        const QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            if (run("mountpoint", {"-q", m_mountPoint}).isEmpty())
                return {};
            if (m_fuse.state() == QProcess::NotRunning)
                return QStringLiteral("fusefat ended at once");
            QThread::msleep(50);
        }
        return QStringLiteral("fusefat did not mount ") + m_mountPoint;
    }

    Kind m_kind;
    QString m_mountPoint;
    QString m_image;
    QString m_skipReason;
    QProcess m_fuse;
    bool m_mounted = false;
    bool m_frozen = false;
};
