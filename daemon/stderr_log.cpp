/*
 * Formats log lines and writes them to standard error. writeLogLine prefixes a time stamp and
 * turns control bytes into spaces. It keeps valid UTF-8 text as it is and re-encodes each high
 * byte of any other text as two UTF-8 bytes. It then loops on write until the line is out and asks
 * the log file to rotate. The handler given to setLogHandler sends each logged line through
 * writeLogLine.
 */
#include "daemon/stderr_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "daemon/log_file.h"
#include "platform/log.h"

namespace zavo::daemon {
namespace {

// Lead bytes and continuations only; overlong three- and four-byte forms pass, which is
// harmless for text that is only shown.
bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t follow = 0;
        if (c < 0x80) follow = 0;
        else if (c >= 0xC2 && c <= 0xDF) follow = 1;
        else if ((c & 0xF0) == 0xE0) follow = 2;
        else if (c >= 0xF0 && c <= 0xF4) follow = 3;
        else return false;
        // Bytes left after the lead byte; fewer than it promises means a cut sequence, e.g. a lone
        // 0xE2 at the end leaves 0 < 2.
        if (text.size() - i - 1 < follow) return false;
        for (size_t k = 1; k <= follow; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += follow + 1;
    }
    return true;
}

bool handler(const char* text, void*) {
    writeLogLine(text);
    return true;
}

}  // namespace

void writeLogLine(std::string_view text) {
    std::string line = logTimeStamp() + " ";
    const bool utf8 = isValidUtf8(text);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            line += ' ';
        } else if (byte >= 0x80 && !utf8) {
            // Latin-1 byte to UTF-8: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
            line += static_cast<char>(0xC0 | (byte >> 6));
            line += static_cast<char>(0x80 | (byte & 0x3F));
        } else {
            line += c;
        }
    }
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        // An interrupted write is retried; any other failure or a zero-byte write drops the rest
        // of the line and skips the rotation check.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
    rotateLogFileIfLong();
}

void installStderrLogHandler(bool install) {
    setLogHandler(install ? handler : nullptr, nullptr);
}

}  // namespace zavo::daemon
