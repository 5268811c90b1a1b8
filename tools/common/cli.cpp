/*
 * Formats numbers briefly and builds CLI11 validators whose description and error message state
 * the accepted range in those short numbers. between, moreThan and atLeast each hand numberCheck a
 * description, a requirement sentence and a predicate. parseCommandLine turns CLI11's exceptions
 * into the exit codes of cli.h, with -1 meaning parsing went through.
 */
#include "tools/common/cli.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace zavo::tools {

namespace {

// Short and exact: 20000, 0.5, 1e-06 rather than a float's every digit.
std::string number(double value) {
    std::ostringstream out;
    // Six significant digits in the default float format, so 20000 stays 20000 and 0.1 prints as
    // 0.1 instead of its full binary expansion.
    out.precision(6);
    out << value;
    return out.str();
}

std::string withUnit(double value, const std::string& unit) {
    return unit.empty() ? number(value) : number(value) + " " + unit;
}

// The value as a finite number, or nothing (with the reason in `error`).
bool finiteNumber(const std::string& text, double* value, std::string* error) {
    // A failed cast and a text that parses to infinity or NaN both end here, with the same
    // message.
    if (!CLI::detail::lexical_cast(text, *value) || !std::isfinite(*value)) {
        *error = "'" + text + "' is not a number";
        return false;
    }
    return true;
}

CLI::Validator numberCheck(std::string description, std::string requirement,
                           std::function<bool(double)> accepts) {
    // CLI11 treats an empty returned string as acceptance and any other as the error message. The
    // requirement and predicate are captured by value because the validator outlives this call.
    return CLI::Validator(
        [requirement, accepts](std::string& text) -> std::string {
            double value = 0;
            std::string error;
            if (!finiteNumber(text, &value, &error)) return error;
            return accepts(value) ? std::string() : requirement + " (not " + text + ")";
        },
        std::move(description));
}

}  // namespace

const char* version() {
    return ZAVO_VERSION;
}

void addVersionFlag(CLI::App& app, const std::string& program) {
    app.set_version_flag("--version", program + " " + ZAVO_VERSION);
}

int parseCommandLine(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // CLI::Success is what --help and --version throw; app.exit prints the help or version
        // text and gives back its exit code.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the mistake, but its own return code is replaced by kExitUsage.
        app.exit(e);
        return kExitUsage;
    }
    return -1;
}

CLI::Validator between(double low, double high, const std::string& unit) {
    // With low 1, high 20000 and unit Hz, the description is "1 to 20000 Hz" and a bad value gives
    // "must be between 1 and 20000 Hz (not 30000)".
    const std::string range = number(low) + " to " + withUnit(high, unit);
    return numberCheck(range,
                       "must be between " + number(low) + " and " + withUnit(high, unit),
                       [low, high](double v) { return v >= low && v <= high; });
}

CLI::Validator moreThan(double low, const std::string& unit) {
    return numberCheck("more than " + withUnit(low, unit),
                       "must be more than " + withUnit(low, unit),
                       [low](double v) { return v > low; });
}

CLI::Validator atLeast(double low, const std::string& unit) {
    return numberCheck("at least " + withUnit(low, unit), "must be at least " + withUnit(low, unit),
                       [low](double v) { return v >= low; });
}

}  // namespace zavo::tools
