/*
 * Turns a kernel tcp_info snapshot into a sample of acknowledged bytes, announced window edge and
 * pending probes or retransmissions, and judges from successive samples whether a send has
 * stalled. Call start with the first sample, then stalled at each check.
 */
#include "serversync/fileserver/stalldecision.h"

#include <linux/tcp.h>

std::optional<StallSample> StallSample::fromTcpInfo(const tcp_info &info, std::size_t length, qint64 atMs)
{
    // A kernel whose struct ends before tcpi_bytes_acked yields no sample at all.
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))
        return std::nullopt;
    StallSample sample;
    sample.atMs = atMs;
    sample.acknowledged = qint64(info.tcpi_bytes_acked);
    if (length >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd))
        sample.windowEdge = sample.acknowledged + qint64(info.tcpi_snd_wnd);
    sample.awaitingAnswer = info.tcpi_probes > 0 || info.tcpi_retransmits > 0;
    return sample;
}

void StallDecision::start(const StallSample &sample)
{
    m_acknowledgedMark = sample.acknowledged;
    m_edgeMark = sample.windowEdge;
    m_progressAtMs = sample.atMs;
}

bool StallDecision::stalled(const StallSample &sample, qint64 timeoutMs, qint64 shutWindowTimeoutMs)
{
    // Progress means acknowledged bytes changed or the window edge passed the highest edge seen;
    // either restarts the clock.
    if (sample.acknowledged != m_acknowledgedMark || sample.windowEdge > m_edgeMark) {
        m_acknowledgedMark = sample.acknowledged;
        m_edgeMark = qMax(m_edgeMark, sample.windowEdge);
        m_unansweredChecks = 0;
        m_progressAtMs = sample.atMs;
        return false;
    }
    // A probe or retransmission still unanswered at two checks in a row is
    // more than one on its way: the client's system went quiet.
    m_unansweredChecks = sample.awaitingAnswer ? m_unansweredChecks + 1 : 0;
    const qint64 sinceProgress = sample.atMs - m_progressAtMs;
    if (sinceProgress <= timeoutMs)
        return false;
    // With timeouts 30000 and 300000, a peer still answering with a closed window is kept until
    // 300 s without progress; a silent one goes after 30 s.
    const bool answering = sample.windowEdge >= 0 && m_unansweredChecks < 2;
    return !answering || sinceProgress > qMax(timeoutMs, shutWindowTimeoutMs);
}
