#pragma once
// What the library tells the program, through the error and info functions the program may
// set (jack_set_error_function, jack_set_info_function); by default on standard error and
// standard output, as JACK programs expect.

namespace zavo::jack {

// printf-style; the line gets no prefix and no line end.
void reportError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void reportInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A function that has no meaning here was called: says so once per function.
void reportUnavailable(const char* function, const char* why);

}  // namespace zavo::jack
