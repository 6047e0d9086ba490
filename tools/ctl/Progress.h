#pragma once
// Progress of the wait for the hosts, shown in the way that fits where it
// goes (stderr, normally):
//   - a terminal: one status line, rewritten in place
//     ("2/5 hosts clean, 3.0 s, waiting for host3, host4, host5");
//   - a pipe or a file: one such line per second, so that a log reads well;
//   - quiet: nothing.
// Progress never fails the run: a write that fails is dropped.
//
// A renderer is used by one thread (the controller's main thread).
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace ctl {

enum class ProgressMode { Terminal, Lines, Quiet };

// Quiet when asked for, Terminal when fd is a terminal, Lines otherwise.
ProgressMode ChooseProgressMode(int fd, bool quiet);

struct ProgressState {
    std::size_t total = 0;     // hosts asked
    std::size_t clean = 0;     // answered clean
    std::size_t failed = 0;    // answered otherwise, or could not be asked
    std::chrono::milliseconds elapsed{0};
    std::vector<std::string> waiting;  // names of the hosts that have not answered yet, in order
};

// "2/5 hosts clean, 3.0 s, waiting for host3, host4, host5"; ", 1 failed"
// follows the time when some failed; more than eight waiting hosts are
// shortened to the first eight and "and N more".
std::string FormatProgress(const ProgressState& state);

class ProgressRenderer {
public:
    // lineInterval: the time between two lines in Lines mode.
    ProgressRenderer(int fd, ProgressMode mode, std::chrono::milliseconds lineInterval = std::chrono::seconds(1));

    // Shows the state as of now. Terminal: rewrites the status line when its
    // text changed, cut to the terminal's width so it never wraps. Lines:
    // writes a line when lineInterval has passed since the last one (the
    // first at once). Quiet: nothing. The caller calls it as often as it
    // likes, every 100 ms for example.
    void Update(const ProgressState& state, std::chrono::steady_clock::time_point now);

    // Terminal: erases the status line, so that a message written now
    // (a host that failed, say) stands on a clean line; the next Update
    // draws the status again. Otherwise nothing.
    void ClearLine();

    // Terminal: ends the status line, so that what is written next starts on
    // a line of its own. Lines: writes the last state if it was not written
    // yet. Call once, when the wait is over.
    void Finish();

    ProgressMode Mode() const { return m_mode; }

private:
    void Write(const std::string& text);

    int m_fd;
    ProgressMode m_mode;
    std::chrono::milliseconds m_lineInterval;
    bool m_anyShown = false;
    std::string m_lastText;      // the text of the last Update
    std::string m_shownText;     // the text shown last
    std::chrono::steady_clock::time_point m_lastLine{};
};

}  // namespace ctl
