#pragma once

// The process's file size limit (RLIMIT_FSIZE) lowered for the object's
// lifetime: a write past it is cut short (EFBIG), as a full card cuts one
// (ENOSPC), at a byte the test chooses and on any file system. SIGXFSZ,
// which would end the process, is ignored meanwhile. Nothing else of the
// process should write files while it is set.

#include <QtGlobal>

#include <sys/resource.h>

#include <csignal>

class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes)
    {
        if (::getrlimit(RLIMIT_FSIZE, &m_saved) != 0)
            return;
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        lowered.rlim_cur = rlim_t(bytes);
        m_set = (m_saved.rlim_max == RLIM_INFINITY || lowered.rlim_cur <= m_saved.rlim_max)
                && ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }

    ~FileSizeLimit()
    {
        if (m_set)
            ::setrlimit(RLIMIT_FSIZE, &m_saved);
        if (m_handler != SIG_ERR)
            std::signal(SIGXFSZ, m_handler);
    }

    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool isSet() const { return m_set; }

private:
    rlimit m_saved {};
    void (*m_handler)(int) = SIG_ERR;
    bool m_set = false;
};
