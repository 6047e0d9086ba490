#include "tools/ctl/Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>

namespace ctl {

namespace {

constexpr std::size_t kMaxWaitingNames = 8;
// Erases from the cursor to the end of the line (ECMA-48 EL).
constexpr char kEraseToEnd[] = "\x1b[K";

// Columns of the terminal; 80 when it does not say.
std::size_t TerminalWidth(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

ProgressMode ChooseProgressMode(int fd, bool quiet) {
    if (quiet) return ProgressMode::Quiet;
    return ::isatty(fd) == 1 ? ProgressMode::Terminal : ProgressMode::Lines;
}

std::string FormatProgress(const ProgressState& state) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(state.elapsed.count()) / 1000.0);
    std::string text = std::to_string(state.clean) + "/" + std::to_string(state.total) + " hosts clean, " + seconds;
    if (state.failed > 0) text += ", " + std::to_string(state.failed) + " failed";
    if (!state.waiting.empty()) {
        text += ", waiting for ";
        const std::size_t shown = std::min(state.waiting.size(), kMaxWaitingNames);
        for (std::size_t i = 0; i < shown; ++i) text += (i == 0 ? "" : ", ") + state.waiting[i];
        if (state.waiting.size() > shown) text += " and " + std::to_string(state.waiting.size() - shown) + " more";
    }
    return text;
}

ProgressRenderer::ProgressRenderer(int fd, ProgressMode mode, std::chrono::milliseconds lineInterval)
    : m_fd(fd), m_mode(mode), m_lineInterval(lineInterval) {}

void ProgressRenderer::Update(const ProgressState& state, std::chrono::steady_clock::time_point now) {
    if (m_mode == ProgressMode::Quiet) return;
    m_lastText = FormatProgress(state);
    if (m_mode == ProgressMode::Terminal) {
        // The time in the text changes every tenth of a second, so an
        // update that changes nothing visible is rare; skipping it keeps a
        // fast caller from flooding a slow terminal.
        if (m_anyShown && m_lastText == m_shownText) return;
        std::string text = m_lastText;
        const std::size_t width = TerminalWidth(m_fd);
        // One column is kept free: a line that fills the last column wraps
        // on some terminals, and "\r" would then rewrite only its tail.
        if (text.size() >= width) text.resize(width > 1 ? width - 1 : 0);
        Write("\r" + text + kEraseToEnd);
        m_shownText = m_lastText;
        m_anyShown = true;
        return;
    }
    if (m_anyShown && now - m_lastLine < m_lineInterval) return;
    Write(m_lastText + "\n");
    m_shownText = m_lastText;
    m_lastLine = now;
    m_anyShown = true;
}

void ProgressRenderer::ClearLine() {
    if (m_mode != ProgressMode::Terminal || !m_anyShown) return;
    Write(std::string("\r") + kEraseToEnd);
    m_anyShown = false;
    m_shownText.clear();
}

void ProgressRenderer::Finish() {
    if (m_mode == ProgressMode::Terminal) {
        if (m_anyShown) Write("\n");
    } else if (m_mode == ProgressMode::Lines) {
        if (!m_lastText.empty() && m_lastText != m_shownText) Write(m_lastText + "\n");
    }
    m_anyShown = false;
    m_shownText.clear();
}

void ProgressRenderer::Write(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace ctl
