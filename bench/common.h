/*
 * Header-only helpers that fill a one-column message for the raw Firebird API, read the process's
 * resident memory, hold a plain attachment with one open transaction, and run a Python helper
 * process. The attachment and the process are acquired in constructors and given up in
 * destructors, so their scope sets how long they live; failures to attach or start surface as
 * exceptions.
 */
#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <firebird/Interface.h>

// A one-field input message: VARCHAR(n) in the connection's character set.
struct VarcharMessage {
    Firebird::IMessageMetadata *meta = nullptr;
    std::vector<unsigned char> buf;
    unsigned offset = 0, nullOffset = 0;
    VarcharMessage(Firebird::IMaster *master, Firebird::ThrowStatusWrapper *st, unsigned length)
    {
        Firebird::IMetadataBuilder *b = master->getMetadataBuilder(st, 1);
        // The added 1 sets the low bit of the type code, which marks the field as nullable.
        b->setType(st, 0, SQL_VARYING + 1);
        b->setLength(st, 0, length);
        b->setCharSet(st, 0, 0);
        meta = b->getMetadata(st);
        b->release();
        // Size and offsets come from the finished metadata, since Firebird decides the layout.
        buf.assign(meta->getMessageLength(st), 0);
        offset = meta->getOffset(st, 0);
        nullOffset = meta->getNullOffset(st, 0);
    }
    void set(const std::string &s)
    {
        // A VARCHAR travels as a two-byte length and then its bytes: "abc" puts 3 at offset and
        // the text at offset + 2.
        const unsigned short n = static_cast<unsigned short>(s.size());
        std::memcpy(buf.data() + offset, &n, 2);
        std::memcpy(buf.data() + offset + 2, s.data(), n);
        *reinterpret_cast<short *>(buf.data() + nullOffset) = 0;
    }
};

// Resident set size of this process in KiB.
inline long residentKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // A line such as "VmRSS:   12345 kB" loses its six-character label, is trimmed and cut at the
    // blank, giving 12345.
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// A bare fbclient attachment for the side-by-side loops.
struct BareFb {
    Firebird::IMaster *master = Firebird::fb_get_master_interface();
    // Initialised from master, so it must stay declared after it.
    Firebird::ThrowStatusWrapper status{master->getStatus()};
    Firebird::IAttachment *att = nullptr;
    Firebird::ITransaction *tra = nullptr;

    // A password reaches a server; `keep` false rolls the work back at the end, so the base stays as built.
    explicit BareFb(const std::string &path, const std::string &password = {}, bool keep = true) : m_keep(keep)
    {
        Firebird::IXpbBuilder *dpb =
            master->getUtilInterface()->getXpbBuilder(&status, Firebird::IXpbBuilder::DPB, nullptr, 0);
        dpb->insertString(&status, isc_dpb_user_name, "SYSDBA");
        if (!password.empty())
            dpb->insertString(&status, isc_dpb_password, password.c_str());
        Firebird::IProvider *prov = master->getDispatcher();
        att = prov->attachDatabase(&status, path.c_str(), dpb->getBufferLength(&status), dpb->getBuffer(&status));
        prov->release();
        // The builder owns the parameter buffer, so it goes only after the attach has used it.
        dpb->dispose();
        tra = att->startTransaction(&status, 0, nullptr);
    }
    ~BareFb()
    {
        // The transaction ends before the detach, which Firebird refuses while one is active.
        if (tra && m_keep)
            tra->commit(&status);
        else if (tra)
            tra->rollback(&status);
        if (att)
            att->detach(&status);
        status.dispose();
    }

private:
    bool m_keep;
};

const QString kBenchDir = QStringLiteral(AVISORA_SOURCE_DIR "/bench");

// bench/smtp_sink.py, stopped when this goes.
class Sink {
public:
    explicit Sink(const QStringList &args)
    {
        m_process.start(QStringLiteral("/usr/bin/python3"), QStringList{kBenchDir + QStringLiteral("/smtp_sink.py")} + args);
        if (!m_process.waitForReadyRead(20000))
            throw std::runtime_error("the sink did not start");
        // The number follows a five-character prefix; text that doesn't parse as a 16-bit number
        // gives port 0.
        m_port = QString::fromLatin1(m_process.readLine()).trimmed().mid(5).toUShort();
    }
    ~Sink()
    {
        m_process.kill();
        // Waits for the killed child to exit before QProcess is destroyed.
        m_process.waitForFinished();
    }
    quint16 port() const { return m_port; }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

