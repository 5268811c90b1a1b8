// zavo-alsa-setup: makes the ALSA device `zavo` known to the user's ALSA programs after an
// installation that could not tell alsa-lib itself (an install without root, into a prefix
// of the user's own), and offers to make it their default device. It writes one marked block
// into the user's ALSA configuration and leaves the rest of the file alone.

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/process_launch.h"
#include "tools/common/cli.h"
#include "tools/zavo-alsa-setup/user_alsa_config.h"

using namespace zavo;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "zavo-alsa-setup";

// Each error message goes to standard error behind the program's name.
void fail(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); }

// The snippet of the installation this program belongs to.
fs::path installedSnippet() {
    // An empty directory means the program's location is unknown, and only the built-in installed
    // path remains.
    if (const std::string here = directoryOfProgram(); !here.empty()) {
        const fs::path beside = fs::path(here) / ZAVO_ALSA_SNIPPET_FROM_PROGRAM;
        std::error_code error;
        // A snippet beside the running program comes first, so a relocated installation finds its
        // own. lexically_normal drops the `.` and `..` steps from the path that is printed.
        if (fs::is_regular_file(beside, error)) return beside.lexically_normal();
    }
    return ZAVO_INSTALLED_ALSA_SNIPPET;
}

// The user's ALSA configuration: ~/.asoundrc, unless only $XDG_CONFIG_HOME/alsa/asoundrc
// exists (alsa-lib reads both).
fs::path userConfigFile() {
    const char* home = std::getenv("HOME");
    const fs::path homeDirectory = home != nullptr ? home : "";
    const fs::path classic = homeDirectory / ".asoundrc";
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when it is an absolute path; otherwise ~/.config is used.
    const fs::path config =
        xdg != nullptr && xdg[0] == '/' ? fs::path(xdg) : homeDirectory / ".config";
    const fs::path modern = config / "alsa" / "asoundrc";
    std::error_code error;
    // The XDG file is chosen only when ~/.asoundrc is missing and the XDG file exists. With both
    // files or neither, ~/.asoundrc is the one.
    if (!fs::exists(classic, error) && fs::exists(modern, error)) return modern;
    return classic;
}

bool readText(const fs::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    // Reads the whole file at once; an empty file gives an empty text and true.
    all << in.rdbuf();
    text = all.str();
    return !in.bad();
}

// Replaces the file's content at once: a program opening the device meanwhile reads the old
// file or the new one. Through a link, the file it points to is written.
bool writeText(const fs::path& path, const std::string& text, std::string& problem) {
    std::error_code error;
    fs::path target = path;
    // With a symlink, the rename below must replace the file it points to, not the link, or the
    // link would become a plain file.
    if (fs::is_symlink(fs::symlink_status(path, error))) {
        target = fs::canonical(path, error);
        if (error) {
            problem = path.string() + " is a link that leads nowhere";
            return false;
        }
    }
    mode_t mode = 0644;
    struct stat st {};
    // The existing file's permission bits carry over; a new file gets 0644.
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // Creates, for instance, the alsa directory under the XDG config directory on a first write
    // there. A failure here shows up as the write below failing.
    fs::create_directories(target.parent_path(), error);
    // The temporary sits beside the target, on the same file system, so rename swaps the new
    // content in at once.
    const fs::path temporary = target.string() + ".zavo-new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        // The check follows the flush, so a failed write is caught while the temporary can still
        // be removed.
        if (!out) {
            problem = "cannot write " + temporary.string();
            fs::remove(temporary, error);
            return false;
        }
    }
    ::chmod(temporary.c_str(), mode);
    // On failure the original file stays as it was and the temporary is deleted.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        problem = "cannot replace " + target.string();
        fs::remove(temporary, error);
        return false;
    }
    return true;
}

// Whether the user says yes to `question` on the terminal; no without one.
bool askYes(const std::string& question) {
    // Without a terminal on both input and output the answer is no, so a script is never held up
    // by the question.
    if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) return false;
    std::printf("%s [y/N] ", question.c_str());
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    // Only an answer starting with y or Y is yes; an empty line or end of input is no.
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Makes the ALSA device zavo (ZAVO Server) known to your ALSA programs: writes "
                 "it into your ALSA configuration (~/.asoundrc), and on request makes it your "
                 "default device. Needed after an installation without root; an installation "
                 "by root tells alsa-lib itself.",
                 kProgram};
    tools::addVersionFlag(app, kProgram);
    bool makeDefault = false;
    bool noDefault = false;
    bool remove = false;
    std::string file;
    auto* defaultFlag = app.add_flag("--default", makeDefault,
                                     "also make zavo the default device of your ALSA programs");
    // --no-default and --remove each exclude --default, but not each other; with --remove the
    // default choice is never used.
    app.add_flag("--no-default", noDefault, "do not make zavo the default device (and undo it)")
        ->excludes(defaultFlag);
    app.add_flag("--remove", remove, "take out what this program wrote")->excludes(defaultFlag);
    app.add_option("--file", file,
                   "the ALSA configuration to write (default ~/.asoundrc, or "
                   "$XDG_CONFIG_HOME/alsa/asoundrc where only that exists)");
    app.footer("Without --default or --no-default it asks on a terminal, and otherwise keeps "
               "what an earlier run chose.");
    // -1 means go on; any other code ends the program after help, version or a mistake.
    if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0) return code;

    const fs::path config = file.empty() ? userConfigFile() : fs::path(file);
    std::string text;
    std::error_code error;
    // A missing file reads as empty text, so the first run writes the block into a new file.
    if (fs::exists(config, error) && !readText(config, text)) {
        fail("cannot read " + config.string());
        return tools::kExitRuntime;
    }
    const tools::UserAlsaConfig current = tools::withoutBlock(text);
    std::string problem;
    if (remove) {
        if (!current.hadBlock) {
            std::printf("%s holds nothing of zavo-alsa-setup\n", config.c_str());
            return tools::kExitOk;
        }
        // On --remove, the text held in current.before is written back in place of the file.
        if (!writeText(config, current.before, problem)) {
            fail(problem);
            return tools::kExitRuntime;
        }
        std::printf("Took the ALSA device zavo out of %s\n", config.c_str());
        return tools::kExitOk;
    }

    const fs::path snippetPath = installedSnippet();
    std::string snippet;
    if (!readText(snippetPath, snippet)) {
        fail("no installed ALSA snippet at " + snippetPath.string() +
             ": run the zavo-alsa-setup of an installation (cmake --install)");
        return tools::kExitRuntime;
    }
    const std::optional<std::string> module = tools::moduleNamedIn(snippet);
    // The plug-in the snippet names must exist as a regular file before anything is written. A
    // snippet naming none, or a missing file, ends the run.
    if (!module || !fs::is_regular_file(*module, error)) {
        fail("the ALSA plug-in that " + snippetPath.string() + " names (" +
             module.value_or("none") + ") is not installed");
        return tools::kExitRuntime;
    }

    // Flags decide first. Without them an earlier default is kept without asking, while a file
    // with no default gets the question, which without a terminal means no.
    bool asDefault = current.hadDefault;
    if (makeDefault)
        asDefault = true;
    else if (noDefault)
        asDefault = false;
    else if (!current.hadDefault)
        asDefault = askYes("Make zavo the default device of your ALSA programs?");

    if (!writeText(config, tools::withBlock(current, snippet, asDefault), problem)) {
        fail(problem);
        return tools::kExitRuntime;
    }
    // "Renewed" when the file already held a block, "Added" for the first one.
    std::printf("%s the ALSA device zavo in %s: aplay -D zavo song.wav\n",
                current.hadBlock ? "Renewed" : "Added", config.c_str());
    if (asDefault)
        std::printf("zavo is the default device of your ALSA programs (--no-default undoes it)\n");
    else
        std::printf("%s --default makes zavo the default device of your ALSA programs\n",
                    kProgram);
    return tools::kExitOk;
}
