#pragma once

// Takes every free descriptor of this process (below a lowered limit, so
// that this stays quick) and gives them back when it goes. Anything the
// process opens meanwhile, on any thread, fails with EMFILE.

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

class DescriptorHog
{
public:
    static constexpr rlim_t kLoweredLimit = 256;

    // Copies of templateFd take the descriptors.
    explicit DescriptorHog(int templateFd)
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = kLoweredLimit;
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::dup(templateFd);
            if (fd < 0) {
                m_lastError = errno;
                break;
            }
            m_fds.push_back(fd);
        }
    }

    ~DescriptorHog()
    {
        for (int fd : m_fds)
            ::close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

    DescriptorHog(const DescriptorHog &) = delete;
    DescriptorHog &operator=(const DescriptorHog &) = delete;

    // Why the last copy failed: EMFILE once the descriptors are all taken.
    int lastError() const { return m_lastError; }

private:
    rlimit m_saved{};
    std::vector<int> m_fds;
    int m_lastError = 0;
};
