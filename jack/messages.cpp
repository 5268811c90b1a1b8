/*
 * Sends the library's messages to the program's error and info sinks. The sinks are two exported
 * function pointers that start on standard error and standard output. reportError and reportInfo
 * format a line and pass it to whichever sink is current, and reportUnavailable reports each
 * function name at most once.
 */
#include "jack/messages.h"

#include <jack/jack.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace {

void defaultError(const char* message) { std::fprintf(stderr, "%s\n", message); }
void defaultInfo(const char* message) { std::fprintf(stdout, "%s\n", message); }
void silent(const char*) {}

}  // namespace

extern "C" {

void (*jack_error_callback)(const char* msg) = defaultError;
void (*jack_info_callback)(const char* msg) = defaultInfo;

void jack_set_error_function(void (*func)(const char*)) {
    // A null function puts the default sink back, so the pointer does not stay null through the
    // setter.
    jack_error_callback = func != nullptr ? func : defaultError;
}

void jack_set_info_function(void (*func)(const char*)) {
    jack_info_callback = func != nullptr ? func : defaultInfo;
}

// The two stock functions the header names for jack_set_error_function.
void default_jack_error_callback(const char* msg) { defaultError(msg); }
void silent_jack_error_callback(const char* msg) { silent(msg); }
void default_jack_info_callback(const char* msg) { defaultInfo(msg); }
void silent_jack_info_callback(const char* msg) { silent(msg); }

}  // extern "C"

namespace zavo::jack {
namespace {

void vreport(void (*sink)(const char*), const char* format, va_list arguments) {
    char line[512];
    // The line is cut to 511 characters plus its NUL, so longer messages reach the sink truncated.
    std::vsnprintf(line, sizeof line, format, arguments);
    if (sink != nullptr) sink(line);
}

}  // namespace

void reportError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vreport(jack_error_callback, format, arguments);
    va_end(arguments);
}

void reportInfo(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vreport(jack_info_callback, format, arguments);
    va_end(arguments);
}

void reportUnavailable(const char* function, const char* why) {
    static std::mutex mutex;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // insert reports false for a name already in the set, so a second call for the same
        // function returns silently. The lock covers only the set, and the report is made after it
        // is released.
        if (!told.insert(function).second) return;
    }
    reportError("%s: not available with the ZAVO server: %s", function, why);
}

}  // namespace zavo::jack
